# What every cross toolchain file shares: Debian's cross toolchain for
# MOLVANE_CROSS_TRIPLE, the target's libraries from Debian's multiarch
# packages (or, with MOLVANE_SYSROOT, from that architecture's packages
# unpacked into a directory), and the tests run through cmake/emulate.sh
# with MOLVANE_QEMU_ARCH's emulator. The including file sets
# CMAKE_SYSTEM_PROCESSOR, CMAKE_LIBRARY_ARCHITECTURE, MOLVANE_CROSS_TRIPLE,
# MOLVANE_QEMU_ARCH and MOLVANE_DEB_ARCH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MOLVANE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MOLVANE_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP ${MOLVANE_CROSS_TRIPLE}-strip CACHE FILEPATH "strip for ${CMAKE_SYSTEM_PROCESSOR}")

# Libraries and packages of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MOLVANE_CROSS_TRIPLE} ${MOLVANE_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(libdir "${MOLVANE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
set(ENV{PKG_CONFIG_LIBDIR} "${libdir}/pkgconfig:${MOLVANE_SYSROOT}/usr/share/pkgconfig")
set(emulator "${CMAKE_CURRENT_LIST_DIR}/emulate.sh")
if(MOLVANE_SYSROOT)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${MOLVANE_SYSROOT}")
    # The target's headers after the cross C library's own, and the
    # libraries' own dependencies found where they are.
    set(CMAKE_C_FLAGS_INIT "-idirafter ${MOLVANE_SYSROOT}/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -idirafter ${MOLVANE_SYSROOT}/usr/include")
    set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
    set(link_flags "-Wl,-rpath-link,${libdir}:${MOLVANE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
    set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
    set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")
    list(APPEND emulator --sysroot "${MOLVANE_SYSROOT}")
endif()
list(APPEND emulator ${MOLVANE_QEMU_ARCH})
set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MOLVANE_DEB_ARCH})
