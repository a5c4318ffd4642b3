// SPDX-License-Identifier: MIT
// The kestrom library as the tool uses it: found, loaded and asked through
// its three exports, each answer checked before it is believed, since the
// file may be any build of the library or not the library at all.
#ifndef KESTROM_TOOLS_LIBRARY_HPP
#define KESTROM_TOOLS_LIBRARY_HPP

#include <string>
#include <vector>

#include "kestrom.h"
#include "os.hpp"

namespace kestrom {

// A name and the version the catalogue records for it; the version is
// empty when the catalogue does not list the name.
struct Entry {
	std::string file, version;
};

class Catalogue {
public:
	// Loads the file at path (UTF-8) as os::Library::load does, and finds
	// the three exports.
	Error open(const std::string &path);

	// With no names, every row of the catalogue in its order; else an entry
	// for each name, in the order given.  Fails when an answer makes no
	// sense: a count out of range, a listing that does not return the
	// count, a NULL answer, or a name or version not terminated within its
	// buffer.
	Error lookUp(const std::vector<std::string> &names, std::vector<Entry> &out);

private:
	Error names(std::vector<std::string> &out);
	Error version(const std::string &name, std::string &out);

	os::Library library_;
	GetCertFileCountFn count_ = nullptr;
	GetCertFilesFn files_ = nullptr;
	GetFileVersionFn version_ = nullptr;
};

// The full path of the library installed with this tool, found from the
// tool's own location and never from the current directory.
Error installedLibrary(std::string &out);

// Where a library's own version was read from.
enum class VersionSource { none, resource, fileName };

struct LibraryVersion {
	VersionSource from = VersionSource::none;
	std::string version; // empty when from is none
};

// The version that the library file at path carries: the FILEVERSION of its
// version resource when it is a PE image with one; else, for a file that is
// no PE image, the dotted numbers that its name ends in after ".so."
// (libkestrom.so.1.0.0.2), symbolic links followed, so that the soname's
// link names the file it leads to.  None when neither gives one; reading
// only the file's headers and resources, or its name.
LibraryVersion libraryVersion(const std::string &path);

} // namespace kestrom

#endif
