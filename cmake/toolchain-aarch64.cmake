# 64-bit ARM, Debian's arm64; tests run under qemu-aarch64.
# Used by scripts/cross-test aarch64, which fetches the target's libraries.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELVOR_CROSS_TRIPLE aarch64-linux-gnu)
set(KELVOR_DEB_ARCH arm64)
set(KELVOR_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
