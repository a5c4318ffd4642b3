# SPDX-License-Identifier: MIT
# A consumer's toolchain as Microsoft's tools are, without them: clang for an
# -msvc target and lld-link, which read and write their formats.  The target
# triple is KESTROM_MSVC_TARGET (i686-pc-windows-msvc or
# x86_64-pc-windows-msvc).  There is no Windows SDK and no C runtime: CMake's
# checks of the compiler build a static library, not a program, and programs
# link no system library.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${KESTROM_MSVC_TARGET})
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROM_MSVC_TARGET)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
