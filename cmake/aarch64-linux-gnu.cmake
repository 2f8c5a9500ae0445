# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and Debian's arm64 libraries through multiarch
# (dpkg --add-architecture arm64; libzip-dev:arm64, libgtest-dev:arm64,
# musl-dev:arm64). Tests run through cmake/emulate.sh: qemu-aarch64-static in
# a private binfmt_misc instance, so that the host is not touched.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(MOLVANE_CROSS_TRIPLE aarch64-linux-gnu)
set(MOLVANE_QEMU_ARCH aarch64)
set(MOLVANE_DEB_ARCH arm64)
set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/CrossLinuxGnu.cmake")
