# Build for 32-bit x86 Linux with Debian's cross toolchain
# (g++-i686-linux-gnu) and Debian's i386 libraries through multiarch
# (dpkg --add-architecture i386; libzip-dev:i386, libgtest-dev:i386,
# musl-dev:i386). An x86-64 kernel runs its programs itself where it was
# built with IA-32 emulation; cmake/emulate.sh skips where it was not.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(MOLVANE_CROSS_TRIPLE i686-linux-gnu)
set(MOLVANE_QEMU_ARCH i386)
set(MOLVANE_DEB_ARCH i386)
set(CPACK_RPM_PACKAGE_ARCHITECTURE i686)
include("${CMAKE_CURRENT_LIST_DIR}/CrossLinuxGnu.cmake")
