# SPDX-License-Identifier: MIT
# The installed tree: header, library and its links, kestrom-catalog, a CMake
# package and a pkg-config file, and the licence; and CPack archives of it,
# the same bytes from the same sources wherever and whenever they are made.
# Three components, one a Debian package each: Runtime (the library, its
# soname link and the licence), Development (header, .so link, CMake and
# pkg-config packages, kestrom(3)) and Tools (kestrom-catalog, its signature
# checker, the JSON Schema of its output and its manual page).
include(CMakePackageConfigHelpers)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestrom)
# The licence goes with every copy of the library: at the top of the Windows
# tree, in the documentation directory elsewhere.  The Debian packages carry
# it as debian/copyright instead, where Debian looks for it.
option(KESTROM_INSTALL_LICENSE "Install LICENSE with the library" ON)
if(KESTROM_INSTALL_LICENSE)
	if(WIN32)
		set(license_dir .)
	else()
		set(license_dir ${CMAKE_INSTALL_DOCDIR})
	endif()
	install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${license_dir} COMPONENT Runtime)
endif()

install(TARGETS kestrom kestrom_headers EXPORT kestromTargets
	RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
	LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
		NAMELINK_COMPONENT Development
	ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
	FILE_SET HEADERS COMPONENT Development)
if(KESTROM_BUILD_TOOLS)
	install(TARGETS kestrom-catalog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
		COMPONENT Tools)
	# The JSON Schema of what --json prints, for the programs that read it,
	# and of the fleet report of the Ansible role (contrib/ansible).
	install(FILES ${PROJECT_SOURCE_DIR}/schema/kestrom-catalog.schema.json
		${PROJECT_SOURCE_DIR}/schema/fleet.schema.json
		DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrom COMPONENT Tools)
	# The signature checker the tool loads for --signatures, where OpenSSL
	# checks: private to the tool, beside nothing a host would load.
	if(TARGET kestrom-signatures)
		install(TARGETS kestrom-signatures LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kestrom
			COMPONENT Tools)
	endif()
endif()
if(KESTROM_MANPAGE)
	install(FILES ${KESTROM_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
		COMPONENT Tools)
endif()
if(KESTROM_MANPAGE3)
	install(FILES ${KESTROM_MANPAGE3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
		COMPONENT Development)
endif()
if(WIN32 AND NOT MINGW)
	# Windows on ARM64: kestrom.lib is the link's own import library,
	# installed with the DLL; beside it the .def file.  The image holds no
	# debug information (the toolchain gives no -g), so there is none to
	# split off or strip.
	install(FILES ${platform_dir}/kestrom.def
		DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
elseif(WIN32)
	# Beside libkestrom.dll.a: the import library for Microsoft's linker and
	# the .def file both are made from.
	install(FILES ${kestrom_msvc_lib} ${platform_dir}/kestrom.def
		DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

	# The debug information of the DLL and of the tool, as a .debug file
	# beside each (the toolchain files build with -g); the image itself is
	# installed stripped, with a .gnu_debuglink naming its file (and its
	# checksum), where GDB looks for it.  objcopy would stamp the image with
	# the current time: epoch 0 keeps the stamp the linker left, none.  Given
	# a signer in the environment (scripts/sign_windows.sh says how), the
	# image is then signed: last, as any change after would break the
	# signature.
	set(images kestrom:Runtime)
	if(KESTROM_BUILD_TOOLS)
		list(APPEND images kestrom-catalog:Tools)
	endif()
	foreach(entry IN LISTS images)
		string(REPLACE ":" ";" entry ${entry})
		list(GET entry 0 target)
		list(GET entry 1 component)
		install(CODE "
			set(image \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
			foreach(step \"--only-keep-debug;$<TARGET_FILE:${target}>;\${image}.debug\"
					\"--strip-all;--add-gnu-debuglink=\${image}.debug;\${image}\")
				execute_process(COMMAND \${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
					${CMAKE_OBJCOPY} \${step} COMMAND_ERROR_IS_FATAL ANY)
			endforeach()
			file(CHMOD \"\${image}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
			list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${image}.debug\")
			if(NOT \"\$ENV{KESTROM_SIGN_PKCS12}\$ENV{KESTROM_SIGN_CERT}\$ENV{KESTROM_SIGN_KEY}\" STREQUAL \"\")
				execute_process(COMMAND bash \"${PROJECT_SOURCE_DIR}/scripts/sign_windows.sh\" \${image}
					COMMAND_ERROR_IS_FATAL ANY)
			endif()"
			COMPONENT ${component})
	endforeach()
endif()

# A Windows tree has no man to read the manual pages with: they are in doc/
# as plain text, rendered by the host's groff when the tree is built, and
# the README is at the top beside LICENSE: with the tool, the Windows quick
# start (plain text, CRLF).
if(WIN32)
	find_program(KESTROM_GROFF groff)
	if(NOT KESTROM_GROFF)
		message(FATAL_ERROR "groff (Debian: groff-base) is needed to render the manual pages")
	endif()
	set(pages kestrom.3:Development)
	if(KESTROM_BUILD_TOOLS)
		list(APPEND pages kestrom-catalog.1:Tools)
	endif()
	set(texts "")
	foreach(entry IN LISTS pages)
		string(REPLACE ":" ";" entry ${entry})
		list(GET entry 0 page)
		list(GET entry 1 component)
		set(text ${PROJECT_BINARY_DIR}/doc/${page}.txt)
		# ASCII without backspaced bold and underline, so that any editor
		# shows it.
		add_custom_command(OUTPUT ${text}
			COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
			COMMAND ${KESTROM_GROFF} -t -man -Tascii -P-cbou ${PROJECT_SOURCE_DIR}/man/${page}
				> ${text}
			DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
			COMMENT "Rendering ${page} as plain text"
			VERBATIM)
		install(FILES ${text} DESTINATION doc COMPONENT ${component})
		list(APPEND texts ${text})
	endforeach()
	add_custom_target(kestrom_manual_text ALL DEPENDS ${texts})
	# A tree without the tool (ARM64) is a developer's: its README is the
	# project's.
	if(KESTROM_BUILD_TOOLS)
		install(FILES ${platform_dir}/README.txt DESTINATION .
			COMPONENT Runtime)
	else()
		install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt
			COMPONENT Runtime)
	endif()
endif()

install(EXPORT kestromTargets NAMESPACE kestrom:: DESTINATION ${config_dir}
	COMPONENT Development)
# KESTROM_MSVC_IMPLIB: where kestrom.lib is in the installed tree, on Windows.
set(KESTROM_MSVC_IMPLIB "")
if(WIN32)
	set(KESTROM_MSVC_IMPLIB ${CMAKE_INSTALL_LIBDIR}/kestrom.lib)
endif()
configure_package_config_file(cmake/kestromConfig.cmake.in kestromConfig.cmake
	INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(kestromConfigVersion.cmake
	COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestromConfig.cmake
	${PROJECT_BINARY_DIR}/kestromConfigVersion.cmake
	DESTINATION ${config_dir} COMPONENT Development)

# pkg-config: the paths as the install puts them, prefix=CMAKE_INSTALL_PREFIX
# written in full when the tree is installed (with DESTDIR, the prefix the
# tree is staged for).  No path has a "..": an rpath made of
# --variable=libdir must not pass through lib/pkgconfig, which a deployment
# of the Runtime component alone does not hold, and pkg-config leaves out
# the system's own directories (/usr/include, /usr/lib/...) only when their
# text matches.  A tree moved elsewhere is found with --define-prefix, which
# takes the prefix from where the .pc file is (two levels up: a LIBDIR of
# one level, as GNUInstallDirs gives for a prefix other than /usr).  The
# CPack archives, unpacked where their user chooses, hold the one form that
# needs no option: a prefix relative to the file itself (CPackStaged.cmake,
# below), with a "..", as the archive is unpacked whole.
set(pc_prefix @KESTROM_PC_PREFIX@)
configure_file(cmake/kestrom.pc.in kestrom.pc.in @ONLY)
# The file is written in a folder of its own for each prefix, so that
# installs to several prefixes at once do not write the same file.
install(CODE "
	file(READ \"${PROJECT_BINARY_DIR}/kestrom.pc.in\" pc)
	string(REPLACE \"@KESTROM_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
	string(MD5 stage \"\${CMAKE_INSTALL_PREFIX}\")
	set(stage \"${PROJECT_BINARY_DIR}/pkgconfig-install/\${stage}/kestrom.pc\")
	file(WRITE \"\${stage}\" \"\${pc}\")
	file(INSTALL \"\${stage}\"
		DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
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
	if(CMAKE_SYSTEM_PROCESSOR STREQUAL "ARM64")
		set(CPACK_SYSTEM_NAME winarm64)
		set(CPACK_STRIP_FILES OFF)
	elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
		set(CPACK_SYSTEM_NAME win64)
	else()
		set(CPACK_SYSTEM_NAME win32)
	endif()
else()
	# The .deb files come from debian/ (scripts/package).
	set(CPACK_GENERATOR TGZ)
endif()

# Run on the staged tree of each archive, before it is packed.  The
# directories get mode 755: the install and cpack make them as the umask
# says, and an archive must not depend on the umask of whoever made it
# (files get their modes from the install rules, or from git).  The binary
# archive's kestrom.pc names its prefix relative to itself, since the archive
# is unpacked where its user chooses.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/CPackStaged.cmake)
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
file(CONFIGURE OUTPUT ${CPACK_PRE_BUILD_SCRIPTS} @ONLY CONTENT [==[
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY_PERMISSIONS
	OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(GLOB_RECURSE pcs "${CPACK_TEMPORARY_DIRECTORY}/kestrom.pc")
list(FILTER pcs INCLUDE REGEX "/@CMAKE_INSTALL_LIBDIR@/pkgconfig/kestrom.pc$")
foreach(pc IN LISTS pcs)
	file(READ "${pc}" text)
	string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=\${pcfiledir}/@pc_to_prefix@" text "${text}")
	file(WRITE "${pc}" "${text}")
endforeach()
]==])

# The source package holds the files git tracks, as they are in the work
# tree, copied when cpack runs, each with the mode git records (644, or 755
# for a script) whatever the umask of the checkout; out of a git checkout,
# the whole tree less build/.
#
# Both packages are the same bytes wherever and whenever they are made:
# every member is dated SOURCE_DATE_EPOCH, the date of the release
# (debian/changelog) when it is not set, and has a fixed mode.
set(CPACK_SOURCE_GENERATOR TGZ)
set(source_stage ${PROJECT_BINARY_DIR}/source-package)
set(CPACK_SOURCE_INSTALLED_DIRECTORIES "${source_stage};/")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} @ONLY CONTENT [==[
# Read by cpack for each generator: the date of the members, and the staged
# sources.  A zip stores local time: UTC, whoever makes it.
set(ENV{TZ} UTC)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	# The trailer of the first entry: " -- Name <address>  Wed, 23 Dec 2026 14:00:42 +0000".
	file(STRINGS "@PROJECT_SOURCE_DIR@/debian/changelog" trailer LIMIT_COUNT 1
		REGEX "^ -- .*  [A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9]+ [0-9:]+ [-+][0-9]+$")
	if(trailer MATCHES ", ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([-+])([0-9][0-9])([0-9][0-9])$")
		set(d ${CMAKE_MATCH_1})
		string(FIND "JanFebMarAprMayJunJulAugSepOctNovDec" ${CMAKE_MATCH_2} m)
		set(y ${CMAKE_MATCH_3})
		math(EXPR seconds "${CMAKE_MATCH_4} * 3600 + ${CMAKE_MATCH_5} * 60 + ${CMAKE_MATCH_6}")
		math(EXPR offset "${CMAKE_MATCH_8} * 3600 + ${CMAKE_MATCH_9} * 60")
		if(CMAKE_MATCH_7 STREQUAL "-")
			math(EXPR offset "0 - ${offset}")
		endif()
		# Days since 1970-01-01 of the civil date y-m-d, counted in years
		# that begin in March, so that the leap day ends a year.
		math(EXPR m "${m} / 3 + 1")
		if(m LESS_EQUAL 2)
			math(EXPR y "${y} - 1")
		endif()
		math(EXPR days "365 * ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + (153 * ((${m} + 9) % 12) + 2) / 5 + ${d} - 1 - 719468")
		math(EXPR epoch "${days} * 86400 + ${seconds} - ${offset}")
		set(ENV{SOURCE_DATE_EPOCH} ${epoch})
	endif()
endif()
if(CPACK_INSTALLED_DIRECTORIES STREQUAL "@source_stage@;/")
	file(REMOVE_RECURSE "@source_stage@")
	execute_process(COMMAND git -c core.quotePath=false ls-files -s
		WORKING_DIRECTORY "@PROJECT_SOURCE_DIR@"
		RESULT_VARIABLE failed OUTPUT_VARIABLE tracked ERROR_QUIET
		OUTPUT_STRIP_TRAILING_WHITESPACE)
	if(failed)
		set(CPACK_INSTALLED_DIRECTORIES "@PROJECT_SOURCE_DIR@;/")
		list(APPEND CPACK_IGNORE_FILES "^@PROJECT_SOURCE_DIR@/build/")
	else()
		string(REPLACE "
" ";" tracked "${tracked}")
		set(read OWNER_READ GROUP_READ WORLD_READ)
		set(run OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
		foreach(line IN LISTS tracked)
			# "MODE OBJECT STAGE<tab>PATH"; a link or a submodule is left out.
			if(NOT line MATCHES "^100(644|755) [0-9a-f]+ [0-9]+	(.+)$")
				continue()
			endif()
			set(f "${CMAKE_MATCH_2}")
			set(mode ${read} OWNER_WRITE)
			if(CMAKE_MATCH_1 STREQUAL "755")
				list(APPEND mode ${run})
			endif()
			get_filename_component(d "@source_stage@/${f}" DIRECTORY)
			# A tracked file deleted from the work tree is left out.
			if(EXISTS "@PROJECT_SOURCE_DIR@/${f}" AND NOT IS_DIRECTORY "@PROJECT_SOURCE_DIR@/${f}")
				file(COPY "@PROJECT_SOURCE_DIR@/${f}" DESTINATION "${d}"
					FILE_PERMISSIONS ${mode})
			endif()
		endforeach()
	endif()
endif()
]==])
include(CPack)
