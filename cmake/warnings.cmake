# SPDX-License-Identifier: MIT
# kestrom_warnings: the warnings that the library and the tool are built
# with, as one target that each links privately, so that the code that reads
# hostile input is held to the same rules as the library.
add_library(kestrom_warnings INTERFACE)
target_compile_options(kestrom_warnings INTERFACE
	-Wall -Wextra -Wpedantic -Wconversion -Wshadow)
