// SPDX-License-Identifier: MIT
// The tool's OS layer on POSIX systems: what any of them offers.  What
// Linux alone does is in os_linux.cpp.
#include "os.hpp"
#include "os_posix.hpp"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrom::os {

std::string lastError() { return std::strerror(errno); }

namespace {

// What a File's or a Directory's destructor does with its descriptor, -1
// when it holds none.
void closeHeld(std::intptr_t handle)
{
	if (handle >= 0)
		close(static_cast<int>(handle));
}

} // namespace

File::~File() { closeHeld(handle_); }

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

Directory::~Directory() { closeHeld(handle_); }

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

std::string writeFailure(int error)
{
	return std::strerror(error);
}

bool writeText(std::FILE *stream, const std::string &text)
{
	return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool asksForHelp(const std::string &)
{
	return false;
}

bool isSystemOption(const std::string &)
{
	return false;
}

bool ownPathHidden()
{
	char c;
	return readlink("/proc/self/exe", &c, 1) < 0;
}

} // namespace kestrom::os
