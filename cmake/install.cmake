# The installed tree: header, library and its links, kestrom-catalog, a CMake
# package and a pkg-config file, all relocatable; and CPack archives of it.
include(CMakePackageConfigHelpers)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrom)

install(TARGETS kestrom kestrom_headers EXPORT kestromTargets
	RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
	LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
	ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
	FILE_SET HEADERS COMPONENT Development)
if(KESTROM_BUILD_TOOLS)
	install(TARGETS kestrom-catalog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(WIN32)
	# Beside libkestrom.dll.a: the import library for Microsoft's linker and
	# the .def file both are made from.
	install(FILES ${kestrom_msvc_lib} ${platform_dir}/kestrom.def
		DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

install(EXPORT kestromTargets NAMESPACE kestrom:: DESTINATION ${config_dir})
configure_package_config_file(cmake/kestromConfig.cmake.in kestromConfig.cmake
	INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(kestromConfigVersion.cmake
	COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestromConfig.cmake
	${PROJECT_BINARY_DIR}/kestromConfigVersion.cmake
	DESTINATION ${config_dir})

# pkg-config: every path relative to the .pc file itself.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/kestrom.pc.in kestrom.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrom.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
	set(CPACK_GENERATOR TGZ DEB)
	set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
	set(CPACK_DEBIAN_PACKAGE_SECTION libs)
	set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
