// The kestrom library as the tool uses it: found, loaded and asked through
// its three exports, each answer checked before it is believed, since the
// file may be any build of the library or not the library at all.
#ifndef KESTROM_TOOLS_LIBRARY_HPP
#define KESTROM_TOOLS_LIBRARY_HPP

#include <string>
#include <vector>

#include "kestrom.h"

namespace kestrom {

class Library {
public:
	// Loads the file at path (UTF-8), which must be a regular file; a path
	// without a directory part names a file in the current directory, never
	// one on a search path.  Nothing is opened before the file's type is
	// known, so a FIFO or a device cannot block the load.  On failure,
	// error() says why, without repeating the path.
	explicit Library(const std::string &path);

	// Empty when the library loaded and has the three exports.
	const std::string &error() const { return error_; }

	// The catalogue's names in its order: false, with error() set, when the
	// library's answers make no sense (a count out of range, a listing that
	// does not return the count, a name not terminated within its buffer).
	bool names(std::vector<std::string> &out);

	// The version recorded for name, empty when it is not in the catalogue:
	// false, with error() set, when the answer is NULL or not terminated
	// within the library's result buffer.
	bool version(const std::string &name, std::string &out);

private:
	GetCertFileCountFn count_ = nullptr;
	GetCertFilesFn files_ = nullptr;
	GetFileVersionFn version_ = nullptr;
	std::string error_;
};

// The full path of the library installed with this tool, found from the
// tool's own location and never from the current directory.  Empty, with
// error set, when the tool cannot tell where it is.
std::string installedLibrary(std::string &error);

} // namespace kestrom

#endif
