# Run by cpack once the tree is staged, before each package is made
# (CPACK_PRE_BUILD_SCRIPTS): the lintian override is Debian's alone, and
# other packages do not carry it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    file(REMOVE_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian")
endif()
