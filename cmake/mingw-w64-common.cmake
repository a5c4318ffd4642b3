# SPDX-License-Identifier: MIT
# What the MinGW-w64 toolchain files share; each sets triple and
# CMAKE_SYSTEM_PROCESSOR first.  The posix thread model, so that tests may
# use std::thread; the library itself uses no threads.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_OBJDUMP ${triple}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Reproducible images: the linker leaves the time stamp out of the PE header
# and the export directory (0), so that the image and its checksum depend
# on the sources alone, not on when they were linked.
foreach(kind EXE SHARED MODULE)
	set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
endforeach()
# Debug information in the Release build too: the install moves it into a
# .debug file beside each image and ships the image stripped, with a link to
# it (cmake/install.cmake).  The source and build directories are mapped
# away, so that where the tree was built shows neither in the debug
# information nor, through the link's checksum, in the image.
foreach(lang C CXX)
	set(CMAKE_${lang}_FLAGS_RELEASE_INIT "-g")
	# The last map that matches is taken: the build directory may be
	# inside the source directory.
	set(CMAKE_${lang}_FLAGS_INIT
		"-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
endforeach()
