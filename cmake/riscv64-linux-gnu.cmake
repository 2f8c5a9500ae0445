# Cross build for 64-bit RISC-V Linux (Debian's riscv64, RV64GC with
# hardware floating point) with Debian's cross toolchain
# (g++-riscv64-linux-gnu) and Debian's riscv64 libraries through multiarch
# (dpkg --add-architecture riscv64; libzip-dev:riscv64, libgtest-dev:riscv64,
# musl-dev:riscv64), which Debian 13 is the first to have. Tests run through
# cmake/emulate.sh under qemu-riscv64-static.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_LIBRARY_ARCHITECTURE riscv64-linux-gnu)
set(MOLVANE_CROSS_TRIPLE riscv64-linux-gnu)
set(MOLVANE_QEMU_ARCH riscv64)
set(MOLVANE_DEB_ARCH riscv64)
set(CPACK_RPM_PACKAGE_ARCHITECTURE riscv64)
include("${CMAKE_CURRENT_LIST_DIR}/CrossLinuxGnu.cmake")
