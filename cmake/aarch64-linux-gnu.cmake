# SPDX-License-Identifier: MIT
# Cross-build for aarch64 Linux with GCC (Debian: g++-aarch64-linux-gnu,
# whose C library is libc6-dev-arm64-cross), so that the library's code for
# 64-bit ARM runs its tests here under qemu-aarch64 (Debian: qemu-user),
# with the target's loader and libraries from the cross C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_READELF ${triple}-readelf)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(KESTROM_QEMU_AARCH64 qemu-aarch64)
if(KESTROM_QEMU_AARCH64)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROM_QEMU_AARCH64} -L /usr/${triple})
endif()
