// SPDX-License-Identifier: MIT
// The tool's OS layer: what Linux alone offers, O_PATH, /proc and the
// auxiliary vector, for opening a file checked and finding the program's
// own file.
#include "os.hpp"
#include "os_posix.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrom::os {

// The check holds an O_PATH handle that opens nothing, and the file is
// opened again through that very handle; without /proc it is opened again
// by name, without waiting (O_NONBLOCK) should a FIFO have taken the file's
// place, and what was opened is compared with what was checked.
Error Opener::open(int dir, const char *name, File &out)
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

Error ownDirectory(std::string &out)
{
	// One read, into a buffer that no path the system opens can fill: read
	// twice, the link could name another file the second time.  A path that
	// fills it is too long to open anything beside it by.
	std::string self(PATH_MAX + 1, '\0');
	ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
	if (n < 0)
		return "/proc/self/exe: " + lastError();
	if (static_cast<std::size_t>(n) >= self.size())
		return "/proc/self/exe names a path longer than any this system opens";
	self.resize(static_cast<std::size_t>(n));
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

} // namespace kestrom::os
