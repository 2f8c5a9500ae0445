# Installation helpers and the Debian package.
include(GNUInstallDirs)

# Compresses a manual page beside the build and installs it into man1.
function(install_manual_page page)
    set(compressed "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz")
    add_custom_command(OUTPUT "${compressed}"
        COMMAND gzip -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/${page}" > "${compressed}"
        DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${page}"
        VERBATIM)
    string(REPLACE "." "_" target "man_${page}")
    add_custom_target(${target} ALL DEPENDS "${compressed}")
    install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endfunction()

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
set(CPACK_STRIP_FILES ON)
include(CPack)
