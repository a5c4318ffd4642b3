# SPDX-License-Identifier: MIT
# kestrom_hardening: the hardening that the library and the tool share, as
# one target that each links privately.  On Linux a stack protector,
# fortified calls when optimised, full RELRO with BIND_NOW and a
# non-executable stack; on Windows ASLR (high-entropy on 64-bit) and DEP.
add_library(kestrom_hardening INTERFACE)
if(WIN32 AND NOT MINGW)
	# lld-link for an -msvc target (Windows on ARM64), in its own spelling.
	target_link_options(kestrom_hardening INTERFACE LINKER:/dynamicbase LINKER:/nxcompat
		$<$<EQUAL:${CMAKE_SIZEOF_VOID_P},8>:LINKER:/highentropyva>)
elseif(WIN32)
	target_link_options(kestrom_hardening INTERFACE -Wl,--dynamicbase -Wl,--nxcompat
		$<$<EQUAL:${CMAKE_SIZEOF_VOID_P},8>:-Wl,--high-entropy-va>)
else()
	target_compile_options(kestrom_hardening INTERFACE -fstack-protector-strong)
	target_compile_definitions(kestrom_hardening INTERFACE
		$<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
	target_link_options(kestrom_hardening INTERFACE -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
endif()
