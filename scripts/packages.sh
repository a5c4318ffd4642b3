# SPDX-License-Identifier: MIT
# Sourced by the set-up scripts: installs the Debian packages a step needs,
# or says which are missing when it cannot.

apt_updated=

# need_packages PACKAGE...: every package given is installed afterwards, or
# it says what is missing and fails.
need_packages() {
	local missing=() p
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
		echo "missing packages: ${missing[*]}" >&2
		echo "install them (Debian: apt-get install ${missing[*]}) and run again" >&2
		return 1
	fi
	# wine32 is an i386 package.
	if [[ " ${missing[*]} " == *" wine32 "* ]]; then
		dpkg --print-foreign-architectures | grep -qx i386 || { dpkg --add-architecture i386; apt_updated=; }
	fi
	echo "installing: ${missing[*]}" >&2
	if [ -z "$apt_updated" ]; then
		apt-get -o DPkg::Lock::Timeout=600 update -q >&2 || { echo "apt-get update failed" >&2; return 1; }
		apt_updated=1
	fi
	DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}" >&2 ||
		{ echo "could not install: ${missing[*]}" >&2; return 1; }
}

# need_programs PROGRAM=PACKAGE...: the package of each program that is not
# on PATH, so that one installed otherwise (npm with a Node.js from
# elsewhere, whose package conflicts with Debian's npm) is taken as it is.
need_programs() {
	local wanted=() p
	for p in "$@"; do
		command -v "${p%%=*}" >/dev/null || wanted+=("${p#*=}")
	done
	[ ${#wanted[@]} -eq 0 ] || need_packages "${wanted[@]}"
}

# What the main job needs; what the Linux build and its tests need; and what
# the Windows cross-build and its tests under Wine need besides.
# The tool checks signatures with OpenSSL's libcrypto, and writes its JSON
# with nlohmann's header-only library.
run_packages=(cmake make g++ libssl-dev nlohmann-json3-dev)
# scripts/product builds the fixture product with both MinGW-w64 toolchains.
product_packages=(python3 gcc-mingw-w64-i686 binutils-mingw-w64-i686 gcc-mingw-w64-x86-64
	binutils-mingw-w64-x86-64)
# The Linux tests build the PE files that --check reads with both MinGW-w64
# toolchains, and check the packages and the ABI.
linux_packages=(cmake make g++ clang libgtest-dev python3 binutils pkg-config dpkg-dev
	gcc-mingw-w64-i686 binutils-mingw-w64-i686 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64
	debhelper lintian abigail-tools man-db libssl-dev nlohmann-json3-dev openssl osslsigncode python3-jsonschema python3-asn1crypto)
# What scripts/package needs: the build, CPack, and dpkg-buildpackage with
# the packages' build dependencies (debian/control); and for the three
# Windows zips, both MinGW-w64 toolchains, LLVM's tools for ARM64 and
# kestrom.lib, and groff for the manual pages as plain text; wixl and
# msitools (msibuild, msiinfo) for the MSIs, osslsigncode to sign them.
package_packages=(cmake make g++ git dpkg-dev debhelper libgtest-dev python3 libssl-dev
	nlohmann-json3-dev openssl osslsigncode python3-jsonschema python3-asn1crypto
	gcc-mingw-w64-i686 binutils-mingw-w64-i686 gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64
	g++-mingw-w64-i686 g++-mingw-w64-x86-64 llvm lld clang groff-base wixl msitools)

# need_sanitizer_runtime: the sanitizer and libFuzzer runtime of the clang
# that is installed.  Debian names the package after clang's major version.
need_sanitizer_runtime() {
	local major
	major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
	[ -n "$major" ] || { echo "clang not found: cannot tell which sanitizer runtime it needs" >&2; return 1; }
	need_packages "libclang-rt-$major-dev"
}

# Both Windows builds need the first list (llvm for llvm-dlltool, lld and
# clang for the client linked against kestrom.lib, groff for the manual
# pages in the zip); each architecture its own.
windows_packages=(googletest wine llvm lld clang groff-base nlohmann-json3-dev)
mingw32_packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine32)
mingw64_packages=(g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64)
# Windows on ARM64 (arm64): clang, lld-link and llvm-rc build the DLL, whose
# checks read it with LLVM's tools; nothing runs it.  aarch64 Linux
# (arm64-linux): the cross compiler and its C library, GoogleTest's sources,
# and qemu-aarch64 to run the tests.
arm64_packages=(cmake make python3 clang lld llvm groff-base)
arm64_linux_packages=(cmake make python3 g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
	libc6-dev-arm64-cross googletest qemu-user nlohmann-json3-dev)

# The tests of --cyclonedx fetch the CycloneDX schemas with npm pack.
linux_programs=(npm=npm)

# tests/fleet, with the Linux tests, runs the Ansible role of contrib/ansible,
# and renders its HTML report with a headless chromium, in DejaVu's fonts.
linux_packages+=(ansible-core chromium fonts-dejavu-core)

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
