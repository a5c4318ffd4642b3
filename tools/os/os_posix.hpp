// SPDX-License-Identifier: MIT
// What the POSIX sources of the OS layer share: os_posix.cpp, what every
// POSIX system offers, and os_linux.cpp, what Linux alone does.
#ifndef KESTROM_TOOLS_OS_POSIX_HPP
#define KESTROM_TOOLS_OS_POSIX_HPP

#include <cstdint>
#include <ctime>
#include <string>

#include "os.hpp"

namespace kestrom::os {

// errno, in the system's words.
std::string lastError();

inline std::int64_t nanoseconds(const timespec &t)
{
	return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Opener {
	// The entry name of directory dir (AT_FDCWD: the current one), checked
	// to be a regular file, then opened, and the file opened checked to be
	// the one whose type was checked.
	static Error open(int dir, const char *name, File &out);
};

} // namespace kestrom::os

#endif
