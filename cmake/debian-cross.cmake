# Shared part of the cross toolchains (toolchain-armhf.cmake,
# toolchain-aarch64.cmake): Debian's cross compiler for KELVOR_CROSS_TRIPLE,
# the target's own libraries from a folder their Debian packages were
# unpacked into (KELVOR_SYSROOT, filled by scripts/cross-test), and the
# matching qemu so ctest and test discovery run the target's binaries here.
#
# The cross compiler finds the target's C and C++ runtime in /usr/<triple> by
# itself, so CMAKE_SYSROOT stays unset: the unpacked folder only adds the
# libraries this project links (libmodbus, jsoncpp, GoogleTest).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${KELVOR_CROSS_TRIPLE}-g++)
set(CMAKE_C_COMPILER ${KELVOR_CROSS_TRIPLE}-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVOR_CROSS_TRIPLE})

# try_compile re-reads this file in a scratch project: pass the folder on.
if(NOT KELVOR_SYSROOT)
  get_filename_component(KELVOR_SYSROOT
    "${CMAKE_CURRENT_LIST_DIR}/../build-cross/sysroot-${KELVOR_DEB_ARCH}" ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVOR_SYSROOT)
if(NOT EXISTS "${KELVOR_SYSROOT}/usr/lib/${KELVOR_CROSS_TRIPLE}")
  message(FATAL_ERROR "No ${KELVOR_DEB_ARCH} libraries in ${KELVOR_SYSROOT}: "
                      "scripts/cross-test ${KELVOR_DEB_ARCH} unpacks them there")
endif()

# Libraries, headers and CMake packages come from the target's folders only;
# programs (pkg-config, nm) are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${KELVOR_SYSROOT}" "/usr/${KELVOR_CROSS_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries the linked ones need in turn (libsystemd's libgcrypt, liblzma,
# libcap) are unpacked into the target's /lib/<triple>: the linker follows
# them there as the target's loader would.
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT
         " -Wl,-rpath-link,${KELVOR_SYSROOT}/lib/${KELVOR_CROSS_TRIPLE}"
         " -Wl,-rpath-link,${KELVOR_SYSROOT}/usr/lib/${KELVOR_CROSS_TRIPLE}")
endforeach()

# pkg-config must not see the build machine's .pc files, and the paths it
# hands out must point into the unpacked folder.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${KELVOR_SYSROOT}/usr/lib/${KELVOR_CROSS_TRIPLE}/pkgconfig:${KELVOR_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KELVOR_SYSROOT}")

# The target's program loader sits in the unpacked folder's /lib (a link to
# the cross toolchain's); the C and C++ runtime beside it in /usr/<triple>/lib.
# qemu looks up absolute paths in the -L folder first, so the target's
# /usr/lib/<triple> resolves to the unpacked libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${KELVOR_QEMU} -L "${KELVOR_SYSROOT}"
    -E "LD_LIBRARY_PATH=/usr/${KELVOR_CROSS_TRIPLE}/lib")
