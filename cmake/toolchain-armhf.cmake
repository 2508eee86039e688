# 32-bit ARM (ARMv7, hard float), Debian's armhf; tests run under qemu-arm.
# Used by scripts/cross-test armhf, which fetches the target's libraries.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KELVOR_CROSS_TRIPLE arm-linux-gnueabihf)
set(KELVOR_DEB_ARCH armhf)
set(KELVOR_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
