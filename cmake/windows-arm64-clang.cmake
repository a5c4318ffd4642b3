# SPDX-License-Identifier: MIT
# Cross-build of kestrom.dll for Windows on ARM64 with Debian's LLVM (clang,
# lld, llvm): clang for the aarch64-pc-windows-msvc target, lld-link and
# llvm-rc, without any Windows SDK or C runtime.  The library calls nothing
# of either; its few C++ headers come from platform/freestanding.  Nothing
# built here runs on this machine: the DLL is checked from outside.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(triple aarch64-pc-windows-msvc)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
set(CMAKE_OBJDUMP llvm-objdump)
set(CMAKE_STRIP llvm-strip)
# CMake's checks of the compiler build a static library: with no C runtime
# there is no program to link.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# No system library is linked, and no C runtime is named in the objects.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/../platform/freestanding)

# The tool and the example hosts need a C runtime, which this toolchain does
# not have: the library alone is built, unless the cache says otherwise.
set(KESTROM_BUILD_TOOLS OFF CACHE BOOL "Build kestrom-catalog")
set(KESTROM_BUILD_EXAMPLES OFF CACHE BOOL "Build the example hosts")

# Nothing is searched on this machine for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Reproducible images: /Brepro puts a hash of the contents where the linker
# would write the time, so the image depends on its sources alone.  The
# source and build directories are mapped away.
foreach(kind EXE SHARED MODULE)
	set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Xlinker /Brepro")
endforeach()
foreach(lang C CXX)
	set(CMAKE_${lang}_FLAGS_INIT
		"-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
endforeach()

# CMake's rules for this compiler have the linker embed a manifest of its
# own; the DLL's manifest is its .rc file's, with the other resources.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/windows-arm64-rules.cmake)
