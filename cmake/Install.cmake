# Installation helpers and the Debian package.
include(GNUInstallDirs)

# Packaging builds what it packages and nothing else: installing does not
# build the whole tree (the tests, the benchmarks), and cpack builds the
# target `packaged`, which depends on every installed target, before it
# installs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(packaged)
# Every directory installed or packaged is 0755, whatever the umask of whoever
# builds (Debian 13 gives its users 002).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

# Installs the program TARGET into DESTINATION, and packages it.
function(install_program target destination)
    install(TARGETS ${target} RUNTIME DESTINATION "${destination}")
    add_dependencies(packaged ${target})
endfunction()

# Compresses a manual page beside the build and installs it into man1.
function(install_manual_page page)
    set(compressed "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz")
    add_custom_command(OUTPUT "${compressed}"
        COMMAND gzip -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/${page}" > "${compressed}"
        DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${page}"
        VERBATIM)
    string(REPLACE "." "_" target "man_${page}")
    add_custom_target(${target} ALL DEPENDS "${compressed}")
    add_dependencies(packaged ${target})
    install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endfunction()

# What every package carries in share/doc/molvane: the license in Debian's
# machine-readable copyright format, and the changelog, compressed as
# Debian wants it (gzip -9 -n: no name, no time).
set(changelog_gz "${PROJECT_BINARY_DIR}/changelog.gz")
add_custom_command(OUTPUT "${changelog_gz}"
    COMMAND gzip -9 -n -c "${PROJECT_SOURCE_DIR}/packaging/changelog" > "${changelog_gz}"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog"
    VERBATIM)
add_custom_target(changelog ALL DEPENDS "${changelog_gz}")
add_dependencies(packaged changelog)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${changelog_gz}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# Why lintian's one remark on the package does not apply (see the file);
# only the Debian package carries it.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME molvane)
# Written to CPackConfig.cmake as they are here, the quotes too.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_INSTALL_COMMANDS "\"${CMAKE_COMMAND}\" --build \"${PROJECT_BINARY_DIR}\" --target packaged")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/PackageOnlyItsOwn.cmake")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME molvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "molvane developers")
set(CPACK_PACKAGE_CONTACT "molvane developers <maintainers@users.noreply.c-seed-4509a64c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "application archive runner and library launcher")
set(CPACK_PACKAGE_DESCRIPTION "molvane starts an application archive (a ZIP file marked by an extra-field
block with header ID 0xCAFE) with the runtime launcher bin/orvik of the
runtime home it is installed in; a binfmt_misc registration lets marked
archives start directly. launcher loads libtamrel.so from its own directory
and hands it its arguments.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build names its architecture (the toolchain file sets it);
# dpkg-shlibdeps then reads the target's libraries.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "a cross build must set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")

# RPM (rpmbuild, from Debian's rpm package): the same tree; its
# dependencies come from rpm's own finder.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV ON)
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/lib/binfmt.d /usr/libexec /usr/share/doc)
include(CPack)
