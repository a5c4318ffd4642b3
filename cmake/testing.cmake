# SPDX-License-Identifier: MIT
# What the test folders and the benchmarks share.
include_guard(GLOBAL)

# kestrom_skipped_test(NAME WHY): a test that cannot run in this build is
# still listed, never left out unseen: NAME prints why, and CTest reports it
# as skipped.
function(kestrom_skipped_test name why)
	add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${why}")
	set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
endfunction()

# kestrom_pe_fixtures(): target pe_fixtures builds them, once for the whole
# build, into PROJECT_BINARY_DIR/pe_fixtures (fuzzing seeds in its seeds/),
# using the host's MinGW-w64 compilers (in a cross build the same toolchain,
# whatever its target).  Sets KESTROM_PE_FIXTURES to that directory, or to ""
# when python3 or a tool is missing.
function(kestrom_pe_fixtures)
	set(dir ${PROJECT_BINARY_DIR}/pe_fixtures)
	set(KESTROM_PE_FIXTURES "" PARENT_SCOPE)
	if(TARGET pe_fixtures)
		set(KESTROM_PE_FIXTURES ${dir} PARENT_SCOPE)
		return()
	endif()
	find_package(Python3 COMPONENTS Interpreter)
	set(tool_args "")
	foreach(tool i686-gcc i686-windres x86_64-gcc x86_64-windres)
		string(REGEX REPLACE "-.*" "" arch ${tool})
		string(REGEX REPLACE ".*-" "" name ${tool})
		find_program(KESTROM_MINGW_${arch}_${name} ${arch}-w64-mingw32-${name})
		if(NOT KESTROM_MINGW_${arch}_${name} OR NOT Python3_FOUND)
			# Not a warning: the main job needs no fixtures, and the tests
			# that do are listed as skipped.  Said once for the build.
			get_property(said GLOBAL PROPERTY KESTROM_PE_FIXTURES_SAID)
			if(NOT said)
				set_property(GLOBAL PROPERTY KESTROM_PE_FIXTURES_SAID TRUE)
				message(STATUS "PE fixtures left out (python3 or ${arch}-w64-mingw32-${name} not found): "
					"their tests are skipped; bash scripts/test installs what they need")
			endif()
			return()
		endif()
		list(APPEND tool_args --${tool} ${KESTROM_MINGW_${arch}_${name}})
	endforeach()
	set(src ${PROJECT_SOURCE_DIR}/tests/pe)
	add_custom_command(OUTPUT ${dir}/fixtures.txt ${dir}/fixtures.json
		COMMAND ${Python3_EXECUTABLE} ${src}/make_fixtures.py ${dir} --corpus ${dir}/seeds
			${tool_args}
		DEPENDS ${src}/make_fixtures.py ${src}/component.c ${src}/version.rc
		COMMENT "Building the PE fixtures"
		VERBATIM)
	add_custom_target(pe_fixtures ALL DEPENDS ${dir}/fixtures.txt)
	set(KESTROM_PE_FIXTURES ${dir} PARENT_SCOPE)
endfunction()

# kestrom_native_path(VAR PATH): VAR is PATH, a path on the host, as the
# test programs see it: under Wine, on drive Z:, where Wine maps the host's
# root.
function(kestrom_native_path var path)
	if(WIN32 AND CMAKE_CROSSCOMPILING)
		set(${var} Z:${path} PARENT_SCOPE)
	else()
		set(${var} ${path} PARENT_SCOPE)
	endif()
endfunction()
