# SPDX-License-Identifier: MIT
# Read after CMake's own rules for the Windows on ARM64 toolchain
# (windows-arm64-clang.cmake): no manifest from the linker.
foreach(rule CREATE_SHARED_LIBRARY CREATE_SHARED_MODULE LINK_EXECUTABLE)
	foreach(lang C CXX)
		if(DEFINED CMAKE_${lang}_${rule})
			string(REPLACE "/MANIFEST:EMBED" "/MANIFEST:NO" CMAKE_${lang}_${rule}
				"${CMAKE_${lang}_${rule}}")
		endif()
	endforeach()
endforeach()
