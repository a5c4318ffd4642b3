// SPDX-License-Identifier: MIT
// The version reader on a file named by path, as the tests and the
// benchmark take it: opened by os::openFile (never a FIFO or a device),
// then read through ImageBytes as --check reads it.
#ifndef KESTROM_TESTS_PE_FILE_VERSION_HPP
#define KESTROM_TESTS_PE_FILE_VERSION_HPP

#include "pe_version.hpp"

// unreadable, with a reason, when path names no regular file (missing, a
// directory, FIFO, socket or device, or a symbolic link to one) or it
// cannot be opened.
inline kestrom::PeVersion readFileVersion(const char *path)
{
	kestrom::os::File f;
	if (!path || kestrom::os::openFile(path, f))
		return {kestrom::PeStatus::unreadable, {0, 0, 0, 0}, "not a regular file that can be read", 0, 0, 0};
	return kestrom::readPeVersion(kestrom::ImageBytes(f));
}

#endif
