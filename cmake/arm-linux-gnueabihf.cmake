# Cross build for 32-bit Arm Linux, hard-float ABI (Debian's armhf: ARMv7,
# Thumb-2), with Debian's cross toolchain (g++-arm-linux-gnueabihf) and
# Debian's armhf libraries through multiarch (dpkg --add-architecture armhf;
# libzip-dev:armhf, libgtest-dev:armhf, musl-dev:armhf). Tests run through
# cmake/emulate.sh under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(MOLVANE_CROSS_TRIPLE arm-linux-gnueabihf)
set(MOLVANE_QEMU_ARCH arm)
set(MOLVANE_DEB_ARCH armhf)
set(CPACK_RPM_PACKAGE_ARCHITECTURE armv7hl)
include("${CMAKE_CURRENT_LIST_DIR}/CrossLinuxGnu.cmake")
