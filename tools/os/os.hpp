// SPDX-License-Identifier: MIT
// What differs between POSIX and Windows, behind one narrow interface, so
// that the rest of the tool holds no platform code.  Paths and names are
// UTF-8 on every platform.
#ifndef KESTROM_TOOLS_OS_HPP
#define KESTROM_TOOLS_OS_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace kestrom {

namespace os {

// How a file is opened for reading: whether others may write it meanwhile.
// On Windows, a file opened withoutWriters cannot be opened for writing,
// renamed or deleted while it is open, and one already open for writing
// (or deletion) is refused ("in use"); POSIX systems have no such lock, and
// open both alike.
enum class Sharing { withWriters, withoutWriters };

// A regular file open for reading, never for writing.  Closed when
// destroyed; moved, never copied.
class File {
public:
	File() = default;
	File(File &&other) noexcept { swap(other); }
	File &operator=(File &&other) noexcept
	{
		swap(other);
		return *this;
	}
	~File();

	std::uint64_t size() const { return size_; }
	// Exactly n bytes at off into buf: false when the file cannot give
	// them all (a read error, or the file has shrunk).
	bool readAt(std::uint64_t off, void *buf, std::size_t n) const;
	// Fails, "changed while it was read", when the file's size, modification
	// time or change time is not what it was when it was opened: what was
	// read from it may then come from more than one state of it.
	Error unchanged() const;

private:
	friend struct Opener; // each platform's, in its source file
	void swap(File &other) noexcept
	{
		std::swap(handle_, other.handle_);
		std::swap(size_, other.size_);
		std::swap(modified_, other.modified_);
		std::swap(changed_, other.changed_);
	}
	std::intptr_t handle_ = -1; // a descriptor on POSIX, a HANDLE on Windows
	std::uint64_t size_ = 0;
	// When it was opened, in the system's units.
	std::int64_t modified_ = 0, changed_ = 0;
};

// A directory held open: listed, and its files opened through it, so that
// every file read is one of the directory listed even when its path is
// replaced meanwhile.
class Directory {
public:
	Directory() = default;
	Directory(Directory &&other) noexcept { swap(other); }
	Directory &operator=(Directory &&other) noexcept
	{
		swap(other);
		return *this;
	}
	~Directory();

	// path must name a directory (symbolic links followed); "" is refused.
	Error open(const std::string &path);

	// Calls each with the name of every entry but "." and "..", in the order
	// the system gives them.
	Error list(const std::function<void(const std::string &)> &each) const;

	// The entry name, opened for reading only when it is a regular file
	// (symbolic links followed): its type is known before anything opens
	// it, so neither a FIFO nor a device is ever opened, and what is opened
	// is checked to be the file whose type was checked.
	Error openFile(const std::string &name, File &out,
		       Sharing sharing = Sharing::withWriters) const;

	// How a user names the entry: the directory's path as given, joined.
	std::string pathOf(const std::string &name) const;

private:
	void swap(Directory &other) noexcept
	{
		std::swap(handle_, other.handle_);
		path_.swap(other.path_);
		full_.swap(other.full_);
	}
	std::intptr_t handle_ = -1;
	std::string path_; // as given
	std::string full_; // Windows: the absolute form that names the files
};

// The file at path, opened as Directory::openFile opens an entry.
Error openFile(const std::string &path, File &out, Sharing sharing = Sharing::withWriters);

// A shared library loaded into this process for as long as it runs.
class Library {
public:
	// Loads exactly the file at path, which must be a regular file: a path
	// without a directory part is a file in the current directory, never
	// one found on a search path, and no extension is added to it.
	Error load(const std::string &path);
	// The address of an exported name, or nullptr.
	void *symbol(const char *name) const;

private:
	void *handle_ = nullptr;
};

// The directory this program's own file is in, with its final separator;
// never guessed from the current directory or argv[0].
Error ownDirectory(std::string &out);

// Why the last write to standard output failed, in the system's words;
// error is the errno that the C library set.
std::string writeFailure(int error);

// Writes text, UTF-8, to stream (stdout or stderr), whole: on Windows, when
// the stream is a console, as characters through the console itself, so
// that they show as they are whatever its code page; else as UTF-8 bytes.
// false when not all was written, errno then set.
bool writeText(std::FILE *stream, const std::string &text);

// Whether arg asks for help in this system's own way beyond -h and --help:
// "/?" on Windows; nothing elsewhere.
bool asksForHelp(const std::string &arg);

// Whether arg is an option in this system's own form, which the tool has
// none of beyond "/?": on Windows "/" and a name ("/x", "/json"), no other
// slash or backslash in it, which a Windows user means as an option and
// which names no file; nothing elsewhere.
bool isSystemOption(const std::string &arg);

// Whether this process cannot know its own file at all, as in a chroot
// or a sandbox without /proc: ownDirectory then fails for want of it, not
// because what it found is wrong.  Never so on Windows.
bool ownPathHidden();

// In a build for fixed paths, the absolute paths at which it installs the
// library and the signature checker, which it takes when ownPathHidden();
// nullptr in a relocatable build.  Each executable defines them
// (fixed_paths.cpp), so that one build of the layers serves both.
extern const char *const fixedLibrary;
extern const char *const fixedSignatures;

} // namespace os

// The program's own work, which the OS layer's entry point calls with the
// command line's arguments as UTF-8 (argv[0] left out), once the process is
// set up as the platform needs; its result is the exit status.
int toolMain(const std::vector<std::string> &args);

} // namespace kestrom

#endif
