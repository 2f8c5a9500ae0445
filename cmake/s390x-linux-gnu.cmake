# Cross build for 64-bit big-endian IBM Z Linux (Debian's s390x) with
# Debian's cross toolchain (g++-s390x-linux-gnu, libc6-dev-s390x-cross).
# The s390x libraries (libzip, GoogleTest, musl, and the C and C++ run-time
# the tests run against) come unpacked into a directory of their own,
# cmake/make_sysroot.sh s390x build/sysroot/s390x, which the first configure
# runs where that directory is not yet: Debian's s390x packages
# may lag the host's C library by an update, and then do not install beside
# it. Tests run through cmake/emulate.sh under qemu-s390x-static, which finds
# the target's files there first.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(MOLVANE_CROSS_TRIPLE s390x-linux-gnu)
set(MOLVANE_QEMU_ARCH s390x)
set(MOLVANE_DEB_ARCH s390x)
set(CPACK_RPM_PACKAGE_ARCHITECTURE s390x)
if(NOT MOLVANE_SYSROOT)
    get_filename_component(MOLVANE_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot/s390x" ABSOLUTE)
endif()
if(NOT EXISTS "${MOLVANE_SYSROOT}/usr/lib/s390x-linux-gnu")
    execute_process(COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/make_sysroot.sh" s390x "${MOLVANE_SYSROOT}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "no s390x libraries in ${MOLVANE_SYSROOT}: as root, dpkg --add-architecture s390x && "
                            "apt-get update, then cmake/make_sysroot.sh s390x ${MOLVANE_SYSROOT}")
    endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MOLVANE_SYSROOT)
include("${CMAKE_CURRENT_LIST_DIR}/CrossLinuxGnu.cmake")
