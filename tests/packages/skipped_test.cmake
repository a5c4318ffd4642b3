# SPDX-License-Identifier: MIT
# kestrom_skipped_test(NAME WHY): a test that cannot run in this build is
# still listed, never left out unseen: NAME prints why, and CTest reports it
# as skipped.
include_guard(GLOBAL)
function(kestrom_skipped_test name why)
	add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped: ${why}")
	set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped: ")
endfunction()
