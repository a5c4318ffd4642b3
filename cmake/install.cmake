# The installed tree: header, library and its links, kestrom-catalog, a CMake
# package and a pkg-config file, all relocatable; and CPack archives of it.
# Three components, one a Debian package each: Runtime (the library and its
# soname link), Development (header, .so link, CMake and pkg-config
# packages) and Tools (kestrom-catalog and its manual page).
include(CMakePackageConfigHelpers)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrom)

install(TARGETS kestrom kestrom_headers EXPORT kestromTargets
	RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
	LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
		NAMELINK_COMPONENT Development
	ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
	FILE_SET HEADERS COMPONENT Development)
if(KESTROM_BUILD_TOOLS)
	install(TARGETS kestrom-catalog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
		COMPONENT Tools)
endif()
if(KESTROM_MANPAGE)
	install(FILES ${KESTROM_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
		COMPONENT Tools)
endif()
if(KESTROM_MANPAGE3)
	install(FILES ${KESTROM_MANPAGE3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
		COMPONENT Development)
endif()
if(WIN32)
	# Beside libkestrom.dll.a: the import library for Microsoft's linker and
	# the .def file both are made from.
	install(FILES ${kestrom_msvc_lib} ${platform_dir}/kestrom.def
		DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

install(EXPORT kestromTargets NAMESPACE kestrom:: DESTINATION ${config_dir}
	COMPONENT Development)
configure_package_config_file(cmake/kestromConfig.cmake.in kestromConfig.cmake
	INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(kestromConfigVersion.cmake
	COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestromConfig.cmake
	${PROJECT_BINARY_DIR}/kestromConfigVersion.cmake
	DESTINATION ${config_dir} COMPONENT Development)

# pkg-config: every path relative to the .pc file itself, chosen when the
# tree is installed.  Under /usr the paths are written as /usr/include and
# /usr/lib/...: pkg-config leaves out the system's own directories only when
# their text matches, and ${pcfiledir}/../.. never does.  A staged copy of
# /usr (DESTDIR, dpkg -x) is then found with PKG_CONFIG_SYSROOT_DIR.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
set(pc_prefix "\${pcfiledir}/${pc_to_prefix}")
configure_file(cmake/kestrom.pc.in kestrom.pc @ONLY)
set(pc_prefix /usr)
configure_file(cmake/kestrom.pc.in pkgconfig-usr/kestrom.pc @ONLY)
install(CODE "
	set(pc \"${PROJECT_BINARY_DIR}/kestrom.pc\")
	if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
		set(pc \"${PROJECT_BINARY_DIR}/pkgconfig-usr/kestrom.pc\")
	endif()
	file(INSTALL \"\${pc}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
	COMPONENT Development)

set(CPACK_PACKAGE_NAME kestrom)
set(CPACK_PACKAGE_VENDOR "The kestrom developers")
set(CPACK_PACKAGE_CONTACT "The kestrom developers <kestrom@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL_IN_ONE_PACKAGE ON)
if(WIN32)
	set(CPACK_GENERATOR ZIP)
	if(CMAKE_SIZEOF_VOID_P EQUAL 8)
		set(CPACK_SYSTEM_NAME win64)
	else()
		set(CPACK_SYSTEM_NAME win32)
	endif()
else()
	# The .deb files come from debian/ (scripts/package).
	set(CPACK_GENERATOR TGZ)
endif()

# The source package holds the files git tracks, as they are in the work
# tree, copied when cpack runs; out of a git checkout, the whole tree less
# build/.
set(CPACK_SOURCE_GENERATOR TGZ)
set(source_stage ${PROJECT_BINARY_DIR}/source-package)
set(CPACK_SOURCE_INSTALLED_DIRECTORIES "${source_stage};/")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [==[
# Read by cpack for each generator: stages the tracked sources.
if(CPACK_INSTALLED_DIRECTORIES STREQUAL "@source_stage@;/")
	file(REMOVE_RECURSE "@source_stage@")
	execute_process(COMMAND git -c core.quotePath=false ls-files
		WORKING_DIRECTORY "@PROJECT_SOURCE_DIR@"
		RESULT_VARIABLE failed OUTPUT_VARIABLE tracked ERROR_QUIET
		OUTPUT_STRIP_TRAILING_WHITESPACE)
	if(failed)
		set(CPACK_INSTALLED_DIRECTORIES "@PROJECT_SOURCE_DIR@;/")
		list(APPEND CPACK_IGNORE_FILES "^@PROJECT_SOURCE_DIR@/build/")
	else()
		string(REPLACE "
" ";" tracked "${tracked}")
		foreach(f IN LISTS tracked)
			get_filename_component(d "@source_stage@/${f}" DIRECTORY)
			# A tracked file deleted from the work tree is left out.
			if(NOT f STREQUAL "" AND EXISTS "@PROJECT_SOURCE_DIR@/${f}"
					AND NOT IS_DIRECTORY "@PROJECT_SOURCE_DIR@/${f}")
				file(COPY "@PROJECT_SOURCE_DIR@/${f}" DESTINATION "${d}")
			endif()
		endforeach()
	endif()
endif()
]==])
include(CPack)
