// SPDX-License-Identifier: MIT
// The tool's OS layer on POSIX systems.
#include "os.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrom::os {

namespace {

std::string lastError() { return std::strerror(errno); }

std::int64_t nanoseconds(const timespec &t)
{
	return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

struct Opener {
	// The entry name of directory dir (AT_FDCWD: the current one), checked
	// to be a regular file, then opened.  The check holds an O_PATH handle
	// that opens nothing, and the file is opened again through that very
	// handle; without /proc it is opened again by name, without waiting
	// (O_NONBLOCK) should a FIFO have taken the file's place, and what was
	// opened is compared with what was checked.
	static Error open(int dir, const char *name, File &out)
	{
		struct stat named, opened;
		int held = openat(dir, name, O_PATH | O_CLOEXEC);
		if (held < 0)
			return lastError();
		if (fstat(held, &named) != 0 || !S_ISREG(named.st_mode)) {
			close(held);
			return "not a regular file";
		}
		char again[32];
		std::snprintf(again, sizeof again, "/proc/self/fd/%d", held);
		int fd = ::open(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (fd < 0 && errno == ENOENT) // no /proc
			fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		int e = errno;
		close(held);
		errno = e;
		if (fd < 0)
			return lastError();
		// held kept the file checked from being freed meanwhile, so no other
		// file has its inode, and the same inode is the same regular file.
		if (fstat(fd, &opened) != 0 || opened.st_ino != named.st_ino ||
		    opened.st_dev != named.st_dev) {
			close(fd);
			return "replaced while it was opened";
		}
		File f;
		f.handle_ = fd;
		f.size_ = static_cast<std::uint64_t>(opened.st_size);
		f.modified_ = nanoseconds(opened.st_mtim);
		f.changed_ = nanoseconds(opened.st_ctim);
		out = std::move(f);
		return {};
	}
};

File::~File()
{
	if (handle_ >= 0)
		close(static_cast<int>(handle_));
}

bool File::readAt(std::uint64_t off, void *buf, std::size_t n) const
{
	auto *p = static_cast<unsigned char *>(buf);
	while (n) {
		ssize_t got = pread(static_cast<int>(handle_), p, n, static_cast<off_t>(off));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false;
		p += got, off += static_cast<std::uint64_t>(got), n -= static_cast<std::size_t>(got);
	}
	return true;
}

Error File::unchanged() const
{
	struct stat now;
	if (fstat(static_cast<int>(handle_), &now) != 0)
		return lastError();
	if (static_cast<std::uint64_t>(now.st_size) != size_ || nanoseconds(now.st_mtim) != modified_ ||
	    nanoseconds(now.st_ctim) != changed_)
		return "changed while it was read";
	return {};
}

// No lock keeps writers out here: a change shows in File::unchanged.
Error openFile(const std::string &path, File &out, Sharing)
{
	if (path.empty())
		return "the path is empty";
	return Opener::open(AT_FDCWD, path.c_str(), out);
}

Directory::~Directory()
{
	if (handle_ >= 0)
		close(static_cast<int>(handle_));
}

Error Directory::open(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return lastError();
	if (!S_ISDIR(st.st_mode))
		return std::strerror(ENOTDIR);
	// O_DIRECTORY refuses whatever took its place since; O_NONBLOCK keeps
	// a FIFO from holding the open up meanwhile.
	int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return lastError();
	Directory d;
	d.handle_ = fd;
	d.path_ = path;
	*this = std::move(d);
	return {};
}

Error Directory::list(const std::function<void(const std::string &)> &each) const
{
	int fd = dup(static_cast<int>(handle_));
	DIR *d = fd < 0 ? nullptr : fdopendir(fd);
	if (!d) {
		Error e = lastError();
		if (fd >= 0)
			close(fd);
		return e;
	}
	rewinddir(d);
	errno = 0;
	while (const dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name != "." && name != "..")
			each(name);
		errno = 0;
	}
	Error e = errno ? lastError() : "";
	closedir(d);
	return e;
}

Error Directory::openFile(const std::string &name, File &out, Sharing) const
{
	return Opener::open(static_cast<int>(handle_), name.c_str(), out);
}

std::string Directory::pathOf(const std::string &name) const
{
	return path_ + (path_.back() == '/' ? "" : "/") + name;
}

Error Library::load(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return lastError();
	if (!S_ISREG(st.st_mode))
		return "not a regular file";
	// A name without a slash would send the loader searching.
	std::string file = path.find('/') == std::string::npos ? "./" + path : path;
	if ((handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)))
		return {};
	// The loader's message starts with the path; the caller names it once.
	std::string why = dlerror();
	if (why.rfind(file + ": ", 0) == 0)
		why.erase(0, file.size() + 2);
	return why;
}

void *Library::symbol(const char *name) const
{
	return dlsym(handle_, name);
}

Error ownDirectory(std::string &out)
{
	std::string self(256, '\0');
	for (;;) {
		ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
		if (n < 0)
			return "/proc/self/exe: " + lastError();
		if (static_cast<std::size_t>(n) < self.size()) {
			self.resize(static_cast<std::size_t>(n));
			break;
		}
		self.resize(self.size() * 2);
	}
	if (self.empty() || self[0] != '/')
		return "/proc/self/exe is not absolute";
	// Run through the dynamic loader by hand, the executable is the loader,
	// and a library beside it would be a guess.
	auto *run = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
	char *real = run ? realpath(run, nullptr) : nullptr;
	bool same = real && self == real;
	std::free(real);
	if (!same)
		return "/proc/self/exe is " + self + ", not the program that was run";
	out = self.substr(0, self.rfind('/') + 1);
	return {};
}

std::string writeFailure(int error)
{
	return std::strerror(error);
}

} // namespace kestrom::os
