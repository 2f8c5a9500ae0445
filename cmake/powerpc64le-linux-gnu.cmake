# Cross build for 64-bit little-endian POWER Linux (Debian's ppc64el) with
# Debian's cross toolchain (g++-powerpc64le-linux-gnu) and Debian's ppc64el
# libraries through multiarch (dpkg --add-architecture ppc64el;
# libzip-dev:ppc64el, libgtest-dev:ppc64el, musl-dev:ppc64el). Tests run
# through cmake/emulate.sh under qemu-ppc64le-static.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_LIBRARY_ARCHITECTURE powerpc64le-linux-gnu)
set(MOLVANE_CROSS_TRIPLE powerpc64le-linux-gnu)
set(MOLVANE_QEMU_ARCH ppc64le)
set(MOLVANE_DEB_ARCH ppc64el)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ppc64le)
include("${CMAKE_CURRENT_LIST_DIR}/CrossLinuxGnu.cmake")
