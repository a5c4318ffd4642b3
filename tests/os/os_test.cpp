// SPDX-License-Identifier: MIT
// The tool's OS layer called directly, against its contract in os.hpp: reads
// at and past a file's end, a file changed while open, paths that are no
// regular file or directory, listings, entries opened through a directory
// held open, libraries loaded as named; on Windows the UTF-16 conversions,
// long paths, sharing (and writers kept out) and the final dot.  argv[1] is a scratch directory made for this run, holding a
// FIFO made on the host and "huge", 4 GiB of holes and then pattern().
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os.hpp"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "os_windows.hpp"

#include "../import_hook.hpp"
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace os = kestrom::os;

#ifdef _WIN32
constexpr char sep = '\\';
#else
constexpr char sep = '/';
#endif

std::string scratch; // as the layer takes paths

std::string at(const std::string &name) { return scratch + sep + name; }

std::string bytesOf(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

void makeDirectory(const std::string &path)
{
#ifdef _WIN32
	CreateDirectoryW(os::toWide(path).c_str(), nullptr);
#else
	mkdir(path.c_str(), 0755);
#endif
}

// 1000 bytes, no two neighbours alike, so that a read at the wrong offset
// shows.
std::string pattern()
{
	std::string s;
	for (int i = 0; i < 1000; i++)
		s += static_cast<char>(i % 251);
	return s;
}

std::string why(const kestrom::Error &e) { return e ? e.why() : "(no error)"; }

#ifdef _WIN32
// What the system says for code, as the layer gives it: without the line
// end and final period, an unfilled "%1" read as "the file".
std::string words(DWORD code)
{
	wchar_t *text = nullptr;
	FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
			       FORMAT_MESSAGE_IGNORE_INSERTS,
		       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
	std::string s = text ? os::toUtf8(text) : "";
	LocalFree(text);
	if (auto p = s.find("%1"); p != std::string::npos)
		s.replace(p, 2, "the file");
	while (!s.empty() && std::strchr("\r\n. ", s.back()))
		s.pop_back();
	return s;
}

// Whether the test itself can open path for itself alone: no handle of the
// layer's is left on it.
bool exclusive(const std::string &path)
{
	HANDLE h = CreateFileW(os::toWide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
			       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	CloseHandle(h);
	return true;
}
#else
// The descriptors open in this process, to show one left open.
std::vector<int> descriptors()
{
	std::vector<int> open;
	for (int fd = 0; fd < 1024; fd++)
		if (fcntl(fd, F_GETFD) != -1)
			open.push_back(fd);
	return open;
}

bool closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Standard input closed while it lives: the next descriptor opened is 0.
class StdinClosed {
public:
	StdinClosed() : saved_(dup(0)) { close(0); }
	~StdinClosed()
	{
		if (saved_ >= 0) {
			dup2(saved_, 0);
			close(saved_);
		}
	}

private:
	int saved_;
};

// no_self_path.c preloaded: no /proc/self, so that files are opened again
// by name, and a file can be replaced in the moment between.
bool noProc() { return std::getenv("KESTROM_NO_PROC") != nullptr; }
#endif

class Os : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		put(at("data"), pattern());
		put(at("empty"), "");
		put(at("text"), std::string(1400, 'x'));
		makeDirectory(at("folder"));
		makeDirectory(at("listed"));
		for (const char *name : {"a", "b.dll", ".hidden"})
			put(at("listed") + sep + name, name);
		makeDirectory(at("listed") + sep + "sub");
		makeDirectory(at("nothing"));
		std::string lib = bytesOf(KESTROM_LIBRARY_PATH);
		ASSERT_GT(lib.size(), 4096u);
		put(at("piece"), lib.substr(0, 200)); // a library cut short
#ifdef _WIN32
		put(at("copy.dll"), lib);
		put(at("511"), lib.substr(0, 511));
		put(at("512"), lib.substr(0, 512));
		put(at("noext"), lib);
		put(at("text.dll"), lib); // what the loader would take for "text"
		makeDirectory(at("dir.d"));
		put(at("dir.d") + sep + "noext", lib);
#else
		put(at("copy.so"), lib);
		ASSERT_EQ(symlink("data", at("link").c_str()), 0);
		ASSERT_EQ(symlink("folder", at("dirlink").c_str()), 0);
		ASSERT_EQ(symlink("fifo", at("fifolink").c_str()), 0);
		ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
#endif
	}
};

// Exactly the bytes asked for, or false: at the end, one byte past it, far
// past it, at offsets that no signed offset holds; never a hang, whatever
// errno held before.  Each case on a file just opened, whose position, if
// the system kept one, is its start.
TEST_F(Os, ReadsExactlyTheBytesAskedOrNone)
{
	const std::string want = pattern();
	struct Case {
		std::uint64_t off;
		std::size_t n;
		bool ok;
	} cases[] = {{0, 1000, true}, {1, 999, true}, {999, 1, true}, {0, 0, true},
		     {1000, 0, true}, {1000, 1, false}, {999, 2, false}, {0, 1001, false},
		     {1001, 1, false}, {std::uint64_t{1} << 32, 1, false},
		     {(std::uint64_t{1} << 32) - 1, 1, false}, {std::uint64_t{1} << 63, 1, false},
		     {~std::uint64_t{0} - 1, 1, false}, {~std::uint64_t{0}, 1, false}};
	for (int stale : {0, EINTR}) {
		for (const Case &c : cases) {
			os::File f;
			ASSERT_FALSE(os::openFile(at("data"), f));
			ASSERT_EQ(f.size(), 1000u);
			std::string buf(c.n, '\xAA');
			errno = stale;
			EXPECT_EQ(f.readAt(c.off, buf.data(), c.n), c.ok)
				<< "offset " << c.off << ", " << c.n << " bytes, errno " << stale;
			if (c.ok) {
				EXPECT_EQ(buf, want.substr(c.off, c.n)) << "offset " << c.off;
			}
		}
	}
	os::File none;
	char byte;
	EXPECT_FALSE(none.readAt(0, &byte, 1)) << "a File never opened";
}

// Sizes and offsets of more than 32 bits.
TEST_F(Os, ReadsPast4GiB)
{
	const std::uint64_t base = std::uint64_t{1} << 32;
	os::File f;
	ASSERT_EQ(why(os::openFile(at("huge"), f)), "(no error)");
	EXPECT_EQ(f.size(), base + 1000);
	std::string buf(1000, '\0');
	EXPECT_TRUE(f.readAt(base, buf.data(), buf.size()));
	EXPECT_EQ(buf, pattern());
	char two[2] = {1, 1};
	EXPECT_TRUE(f.readAt(base - 1, two, 2));
	EXPECT_EQ(two[0], 0);
	EXPECT_EQ(two[1], pattern()[0]);
	EXPECT_FALSE(f.readAt(base + 1000, two, 1));
	EXPECT_FALSE(f.readAt(2 * base + 999, two, 1));
}

// A file changed after it was opened, in its bytes alone (its size kept),
// its length or its modification time, is not the file that was opened;
// one only read is.  Each is first dated long ago, so that a change shows
// whatever the granularity of the file system's times.
TEST_F(Os, SeesAFileChangedWhileOpen)
{
	namespace fs = std::filesystem;
	const std::string path = at("changing");
	const struct {
		const char *what;
		void (*change)(const std::string &path);
	} cases[] = {
		{"read", [](const std::string &p) { bytesOf(p); }},
		{"rewritten", [](const std::string &p) { put(p, std::string(1000, 'y')); }},
		{"grown",
		 [](const std::string &p) { std::ofstream(p, std::ios::binary | std::ios::app) << 'z'; }},
		{"cut", [](const std::string &p) { fs::resize_file(p, 10); }},
		{"touched",
		 [](const std::string &p) { fs::last_write_time(p, fs::file_time_type::clock::now()); }},
	};
	for (const auto &c : cases) {
		put(path, pattern());
		fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
		os::File f;
		ASSERT_EQ(why(os::openFile(path, f)), "(no error)");
		char b[10];
		ASSERT_TRUE(f.readAt(0, b, sizeof b));
		c.change(path);
		bool read = &c == &cases[0];
		EXPECT_EQ(why(f.unchanged()), read ? "(no error)" : "changed while it was read") << c.what;
	}
	fs::remove(path);
}

// Only regular files open, symbolic links followed; a FIFO or a device is
// refused without being opened, so nothing waits on it.  (Wine refuses a
// FIFO's attributes, as Windows has none.)
TEST_F(Os, OpensRegularFilesAlone)
{
	struct Case {
		std::string path, error; // error "": opens
		std::uint64_t size = 0;
	} cases[] = {
		{at("data"), "", 1000},
		{at("empty"), "", 0},
		{at("folder"), "not a regular file"},
#ifdef _WIN32
		{at("fifo"), words(ERROR_INVALID_PARAMETER)},
		{"", "not a regular file"},
		{at("missing"), words(ERROR_FILE_NOT_FOUND)},
		{at("missing") + "\\data", words(ERROR_PATH_NOT_FOUND)},
		{"NUL", "not a regular file"},
		{"\\\\.\\NUL", "not a regular file"},
		{"\\\\?\\GLOBALROOT\\Device\\Null", "not a regular file"},
		{"\xff", "not a regular file"}, // no UTF-8: no name at all
		{"\\\\?\\" + at("data"), "", 1000},
		{at("folder") + "/../data", "", 1000},
#else
		{at("fifo"), "not a regular file"},
		{"", "the path is empty"},
		{at("missing"), std::strerror(ENOENT)},
		{at("data") + "/x", std::strerror(ENOTDIR)},
		{"/dev/null", "not a regular file"},
		{at("link"), "", 1000},
		{at("dirlink"), "not a regular file"},
		{at("fifolink"), "not a regular file"},
		{at("dangling"), std::strerror(ENOENT)},
#endif
	};
	for (const Case &c : cases) {
		os::File f;
		EXPECT_EQ(why(os::openFile(c.path, f)), c.error.empty() ? "(no error)" : c.error)
			<< c.path;
		EXPECT_EQ(f.size(), c.size) << c.path;
	}
}

TEST_F(Os, OpensDirectoriesAlone)
{
	struct Case {
		std::string path, error;
	} cases[] = {
		{scratch, ""},
		{scratch + sep, ""},
#ifdef _WIN32
		{"\\\\?\\" + scratch, ""},
		{at("folder") + "/..", ""},
		{"", "not a directory"},
		{at("missing"), "no such directory"},
		{at("data"), "not a directory"},
		{at("fifo"), "no such directory"},
		{"NUL", "not a directory"},
#else
		{at("dirlink"), ""},
		{"", std::strerror(ENOENT)},
		{at("missing"), std::strerror(ENOENT)},
		{at("data"), std::strerror(ENOTDIR)},
		{at("fifo"), std::strerror(ENOTDIR)},
		{at("fifolink"), std::strerror(ENOTDIR)},
		{at("dangling"), std::strerror(ENOENT)},
#endif
	};
	for (const Case &c : cases) {
		os::Directory d;
		EXPECT_EQ(why(d.open(c.path)), c.error.empty() ? "(no error)" : c.error) << c.path;
	}
}

std::vector<std::string> listing(const os::Directory &d)
{
	std::vector<std::string> names;
	kestrom::Error e = d.list([&](const std::string &name) { names.push_back(name); });
	EXPECT_FALSE(e) << e.why();
	std::sort(names.begin(), names.end());
	return names;
}

// Every name but "." and "..", each time it is listed; none for an empty
// directory.
TEST_F(Os, ListsEveryNameButDotAndDotDot)
{
#ifndef _WIN32
	{
		// Removed while held, a directory lists nothing, not even "."
		std::string gone = at("gone");
		makeDirectory(gone);
		os::Directory d;
		ASSERT_FALSE(d.open(gone));
		ASSERT_EQ(rmdir(gone.c_str()), 0);
		errno = EPERM;
		EXPECT_EQ(listing(d), std::vector<std::string>{});
	}
#endif
	os::Directory d;
	ASSERT_FALSE(d.open(at("listed")));
	const std::vector<std::string> want = {".hidden", "a", "b.dll", "sub"};
	EXPECT_EQ(listing(d), want);
	EXPECT_EQ(listing(d), want) << "listed a second time";
	os::Directory none;
	ASSERT_FALSE(none.open(at("nothing")));
	EXPECT_EQ(listing(none), std::vector<std::string>{});
}

// Entries opened through the directory by the rules of openFile.
TEST_F(Os, OpensEntriesThroughTheDirectory)
{
	os::Directory d;
	ASSERT_FALSE(d.open(scratch));
	struct Case {
		std::string name, error;
		std::uint64_t size = 0;
	} cases[] = {
		{"data", "", 1000},
		{"empty", "", 0},
		{"folder", "not a regular file"},
#ifdef _WIN32
		{"fifo", words(ERROR_INVALID_PARAMETER)},
		{"missing", words(ERROR_FILE_NOT_FOUND)},
#else
		{"fifo", "not a regular file"},
		{"missing", std::strerror(ENOENT)},
		{"link", "", 1000},
		{"fifolink", "not a regular file"},
		{"dangling", std::strerror(ENOENT)},
#endif
	};
	for (const Case &c : cases) {
		os::File f;
		EXPECT_EQ(why(d.openFile(c.name, f)), c.error.empty() ? "(no error)" : c.error)
			<< c.name;
		EXPECT_EQ(f.size(), c.size) << c.name;
	}
	os::File f;
	ASSERT_FALSE(d.openFile("data", f));
	std::string buf(1000, '\0');
	EXPECT_TRUE(f.readAt(0, buf.data(), buf.size()));
	EXPECT_EQ(buf, pattern());
}

// The directory held is the one read, even once its path names another.
TEST_F(Os, HoldsTheDirectoryItOpened)
{
	std::string held = at("held"), moved = at("moved");
	makeDirectory(held);
	put(held + sep + "f", "first");
	{
		os::Directory d;
		ASSERT_FALSE(d.open(held));
#ifdef _WIN32
		// Held without sharing deletion: it cannot be renamed meanwhile.
		EXPECT_FALSE(MoveFileW(os::toWide(held).c_str(), os::toWide(moved).c_str()));
		EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
		EXPECT_FALSE(exclusive(held));
#else
		ASSERT_EQ(rename(held.c_str(), moved.c_str()), 0);
		makeDirectory(held);
		put(held + sep + "f", "second, longer");
		put(held + sep + "g", "");
		os::File f;
		ASSERT_FALSE(d.openFile("f", f));
		EXPECT_EQ(f.size(), 5u) << "the file of the directory opened";
		EXPECT_EQ(listing(d), std::vector<std::string>{"f"});
		EXPECT_EQ(d.pathOf("f"), held + "/f") << "named as the user named it";
#endif
	}
#ifdef _WIN32
	// Released with the Directory, and by nothing else.
	EXPECT_TRUE(exclusive(held));
	EXPECT_TRUE(MoveFileW(os::toWide(held).c_str(), os::toWide(moved).c_str()));
	// A directory another program holds for deletion is held as it allows.
	HANDLE h = CreateFileW(os::toWide(moved).c_str(), DELETE,
			       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
			       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE);
	{
		os::Directory d;
		EXPECT_EQ(why(d.open(moved)), "(no error)");
		os::File f;
		EXPECT_EQ(why(d.openFile("f", f)), "(no error)");
		EXPECT_EQ(f.size(), 5u);
	}
	CloseHandle(h);
#endif
}

TEST_F(Os, NamesEntriesAsTheUserNamedTheDirectory)
{
	struct Case {
		std::string path, want;
	} cases[] = {
		{scratch, scratch + sep + "x"},
		{scratch + sep, scratch + sep + "x"},
#ifdef _WIN32
		{scratch + "/", scratch + "/x"},
		{"\\\\?\\" + scratch, "\\\\?\\" + scratch + "\\x"},
		{scratch.substr(0, 2), scratch.substr(0, 2) + "x"}, // "Z:", its drive's current directory
#else
		{"/", "/x"},
#endif
	};
	for (const Case &c : cases) {
		os::Directory d;
		ASSERT_FALSE(d.open(c.path)) << c.path;
		EXPECT_EQ(d.pathOf("x"), c.want) << c.path;
	}
}

// Exactly the file named: a name without a directory part is the file in
// the current directory, never one the loader would search for.
TEST_F(Os, LoadsExactlyTheFileNamed)
{
	struct Case {
		std::string path, error;
	} cases[] = {
		{at("folder"), "not a regular file"},
#ifdef _WIN32
		{at("fifo"), words(ERROR_INVALID_PARAMETER)},
		{at("copy.dll"), ""},
		{at("noext"), ""},
		{at("dir.d") + "\\noext", ""}, // a dot in a directory is none in the name
		{"copy.dll", ""},
		{"kernel32.dll", words(ERROR_FILE_NOT_FOUND)},
		{at("text"), words(ERROR_BAD_EXE_FORMAT)}, // not text.dll beside it
		{at("piece"), "too short to be a library"},
		{at("empty"), "too short to be a library"},
		{at("511"), "too short to be a library"},
		{at("512"), words(ERROR_BAD_EXE_FORMAT)}, // as short as a PE image can be
		{at("missing"), words(ERROR_FILE_NOT_FOUND)},
		{"", "not a regular file"},
		{"NUL", "not a regular file"},
#else
		{at("copy.so"), ""},
		{"copy.so", ""},
		{at("fifo"), "not a regular file"},
		{"libc.so.6", std::strerror(ENOENT)},
		{"/dev/null", "not a regular file"},
		{at("missing"), std::strerror(ENOENT)},
		{"", std::strerror(ENOENT)},
#endif
	};
#ifdef _WIN32
	wchar_t cwd[MAX_PATH];
	GetCurrentDirectoryW(MAX_PATH, cwd);
	ASSERT_TRUE(SetCurrentDirectoryW(os::toWide(scratch).c_str()));
#else
	std::string cwd(4096, '\0');
	ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
	ASSERT_EQ(chdir(scratch.c_str()), 0);
#endif
	for (const Case &c : cases) {
		os::Library lib;
		EXPECT_EQ(why(lib.load(c.path)), c.error.empty() ? "(no error)" : c.error) << c.path;
		if (c.error.empty()) {
			EXPECT_NE(lib.symbol("getCertFileCount"), nullptr) << c.path;
			EXPECT_EQ(lib.symbol("getCertFileCountX"), nullptr) << c.path;
		}
	}
#ifndef _WIN32
	// The loader's own reason, without the path it starts with: the caller
	// names the path once.
	for (const std::string &path : {at("text"), std::string("text"), at("piece")}) {
		os::Library lib;
		kestrom::Error e = lib.load(path);
		ASSERT_TRUE(e) << path;
		std::string file = path[0] == '/' ? path : "./" + path;
		EXPECT_EQ(dlopen(file.c_str(), RTLD_NOW), nullptr);
		EXPECT_EQ(dlerror(), file + ": " + e.why());
	}
	ASSERT_EQ(chdir(cwd.c_str()), 0);
#else
	SetCurrentDirectoryW(cwd);
#endif
}

// This program's own directory, from the system rather than argv[0]; its
// path hidden only where there is no /proc (never on Windows).
TEST(OsOwnDirectory, IsTheProgramsDirectory)
{
	std::string dir;
#ifdef _WIN32
	EXPECT_FALSE(os::ownPathHidden());
#else
	EXPECT_EQ(os::ownPathHidden(), noProc());
	if (noProc()) {
		EXPECT_EQ(why(os::ownDirectory(dir)), "/proc/self/exe: " + std::string(std::strerror(ENOENT)));
		return;
	}
#endif
	ASSERT_EQ(why(os::ownDirectory(dir)), "(no error)");
	ASSERT_FALSE(dir.empty());
	EXPECT_TRUE(dir.back() == '/' || dir.back() == '\\') << dir;
#ifdef _WIN32
	std::string self = dir + "os_test.exe";
#else
	std::string self = dir + "os_test";
#endif
	os::File f;
	EXPECT_FALSE(os::openFile(self, f)) << self;
}

TEST(OsWriteFailure, SaysWhy)
{
	EXPECT_EQ(os::writeFailure(ENOSPC), std::strerror(ENOSPC));
#ifdef _WIN32
	// A closed pipe is an invalid argument to the C library, a broken pipe
	// to the system.
	for (DWORD code : {ERROR_NO_DATA, ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED}) {
		SetLastError(code);
		EXPECT_EQ(os::writeFailure(EINVAL), "Broken pipe") << code;
	}
	SetLastError(ERROR_DISK_FULL);
	EXPECT_EQ(os::writeFailure(ENOSPC), std::strerror(ENOSPC));
#endif
}

#ifndef _WIN32
// With standard input closed the layer's descriptors start at 0, and each
// is closed again when its owner goes.
TEST_F(Os, TakesDescriptorZeroAsAnyOther)
{
	{
		StdinClosed c;
		{
			os::Directory d;
			ASSERT_EQ(why(d.open(at("listed"))), "(no error)");
			EXPECT_EQ(listing(d).size(), 4u);
			os::File f;
			ASSERT_EQ(why(d.openFile("b.dll", f)), "(no error)");
			std::string buf(5, '\0');
			EXPECT_TRUE(f.readAt(0, buf.data(), buf.size()));
			EXPECT_EQ(buf, "b.dll");
		}
		EXPECT_TRUE(closed(0));
		{
			os::File f;
			ASSERT_EQ(why(os::openFile(at("data"), f)), "(no error)");
			char byte;
			EXPECT_TRUE(f.readAt(999, &byte, 1));
			EXPECT_EQ(byte, pattern()[999]);
		}
		EXPECT_TRUE(closed(0));
	}
	{
		// Listed through a descriptor of its own, here 0.
		os::Directory d;
		ASSERT_FALSE(d.open(at("listed")));
		StdinClosed c;
		EXPECT_EQ(listing(d).size(), 4u);
	}
	// And nothing is left open, whatever errno held before.
	std::vector<int> before = descriptors();
	for (int stale : {0, ENOENT, EINTR}) {
		os::Directory d;
		errno = stale;
		ASSERT_FALSE(d.open(scratch));
		for (const char *name : {"data", "folder", "fifo", "missing", "link"}) {
			os::File f;
			errno = stale;
			(void)d.openFile(name, f);
			errno = stale;
			(void)os::openFile(at(name), f);
		}
		os::Directory l;
		errno = stale;
		ASSERT_FALSE(l.open(at("listed")));
		EXPECT_EQ(listing(l).size(), 4u);
	}
	EXPECT_EQ(descriptors(), before);
}

// Without /proc a file is opened again by name, and what was opened must be
// the file that was checked: one that took its place in between is refused.
TEST_F(Os, RefusesAFileReplacedWhileItWasOpened)
{
	ASSERT_TRUE(noProc()) << "needs no_self_path.c preloaded";
	makeDirectory(at("swap"));
	std::string target = at("swap") + "/target", other = at("swap") + "/other";
	struct Case {
		const char *what;
		int (*make)(const char *path);
		std::string error;
	} cases[] = {
		{"a regular file", [](const char *p) { return close(creat(p, 0644)); },
		 "replaced while it was opened"},
		{"a directory", [](const char *p) { return mkdir(p, 0755); },
		 "replaced while it was opened"},
		{"a FIFO", [](const char *p) { return mkfifo(p, 0644); }, "replaced while it was opened"},
		{"nothing", nullptr, std::strerror(ENOENT)},
	};
	os::Directory d;
	ASSERT_FALSE(d.open(at("swap")));
	for (const Case &c : cases)
		for (bool through : {false, true}) {
			put(target, "checked");
			if (c.make) {
				ASSERT_EQ(c.make(other.c_str()), 0) << c.what;
			}
			// The preload renames FROM over TO as the layer reaches for
			// /proc/self/fd.
			setenv("KESTROM_RENAME_FROM", c.make ? other.c_str() : target.c_str(), 1);
			setenv("KESTROM_RENAME_TO", c.make ? target.c_str() : other.c_str(), 1);
			os::File f;
			kestrom::Error e = through ? d.openFile("target", f) : os::openFile(target, f);
			unsetenv("KESTROM_RENAME_FROM");
			unsetenv("KESTROM_RENAME_TO");
			EXPECT_EQ(why(e), c.error) << c.what << (through ? ", through the directory" : "");
			std::remove(target.c_str()); // a file, a FIFO or an empty directory
			std::remove(other.c_str());
		}
	// Replaced by nothing at all: the file checked is the file read.
	os::File f;
	put(target, "checked");
	EXPECT_EQ(why(d.openFile("target", f)), "(no error)");
	EXPECT_EQ(f.size(), 7u);
}

// odd_calls.c preloaded (the os_layer_odd_calls run alone): while f runs,
// the call KESTROM_ODD_CALL names answers oddly.
template <class F> kestrom::Error withOddCall(const char *call, F f)
{
	setenv("KESTROM_ODD_CALL", call, 1);
	kestrom::Error e = f();
	unsetenv("KESTROM_ODD_CALL");
	return e;
}

bool oddCalls() { return dlsym(RTLD_DEFAULT, "kestrom_odd_calls") != nullptr; }

// The link is read once: a path that fills the buffer is refused, not read
// again (the link could name another file by then); one that is empty or
// relative is no directory of the program's.
TEST(OsOddCalls, OwnDirectoryFromAnOddReadlink)
{
	ASSERT_TRUE(oddCalls()) << "needs odd_calls.c preloaded";
	std::string want;
	ASSERT_EQ(why(os::ownDirectory(want)), "(no error)");
	const struct {
		const char *call, *error;
	} cases[] = {
		{"readlink-full", "/proc/self/exe names a path longer than any this system opens"},
		{"readlink-empty", "/proc/self/exe is not absolute"},
		{"readlink-relative", "/proc/self/exe is not absolute"},
	};
	for (const auto &c : cases) {
		std::string none = "unchanged";
		EXPECT_EQ(why(withOddCall(c.call, [&] { return os::ownDirectory(none); })), c.error)
			<< c.call;
		EXPECT_EQ(none, "unchanged") << c.call;
	}
	// An odd answer is an answer: the path is not hidden, so a build for
	// fixed paths does not take them for it.
	for (const char *call : {"readlink-full", "readlink-empty", "readlink-relative"}) {
		setenv("KESTROM_ODD_CALL", call, 1);
		bool hidden = os::ownPathHidden();
		unsetenv("KESTROM_ODD_CALL");
		EXPECT_FALSE(hidden) << call;
	}
}

// Where a file's times do not move, because a change was made within one
// tick of a coarse clock, a change still shows in what did move: its size
// alone, or its modification time alone.
TEST(OsOddCalls, SeesAChangeThatTheTimesMiss)
{
	namespace fs = std::filesystem;
	ASSERT_TRUE(oddCalls()) << "needs odd_calls.c preloaded";
	const std::string path = at("still");
	const struct {
		const char *what, *call;
		void (*change)(const std::string &path);
		bool changed;
	} cases[] = {
		{"read", "fstat-still-times", [](const std::string &p) { bytesOf(p); }, false},
		{"grown", "fstat-still-times",
		 [](const std::string &p) { std::ofstream(p, std::ios::binary | std::ios::app) << 'z'; }, true},
		{"touched", "fstat-still-ctime",
		 [](const std::string &p) {
			 fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24));
		 },
		 true},
	};
	for (const auto &c : cases) {
		put(path, pattern());
		fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
		setenv("KESTROM_ODD_CALL", c.call, 1);
		os::File f;
		kestrom::Error opened = os::openFile(path, f);
		c.change(path);
		kestrom::Error now = opened ? opened : f.unchanged();
		unsetenv("KESTROM_ODD_CALL");
		ASSERT_EQ(why(opened), "(no error)") << c.what;
		EXPECT_EQ(why(now), c.changed ? "changed while it was read" : "(no error)") << c.what;
	}
	fs::remove(path);
}

// A listing that cannot start says why, lists nothing and leaves no
// descriptor open, 0 among them.
TEST(OsOddCalls, ListingThatCannotStart)
{
	ASSERT_TRUE(oddCalls()) << "needs odd_calls.c preloaded";
	makeDirectory(at("odd"));
	put(at("odd") + sep + "a", "a");
	os::Directory d;
	ASSERT_EQ(why(d.open(at("odd"))), "(no error)");
	std::vector<int> before = descriptors();
	auto fails = [&](const char *call, int error) {
		int listed = 0;
		EXPECT_EQ(why(withOddCall(call, [&] { return d.list([&](const std::string &) { listed++; }); })),
			  std::strerror(error))
			<< call;
		EXPECT_EQ(listed, 0) << call;
	};
	for (bool stdinClosed : {false, true}) {
		SCOPED_TRACE(stdinClosed ? "standard input closed" : "standard input open");
		std::vector<int> open = descriptors();
		StdinClosed *c = stdinClosed ? new StdinClosed : nullptr;
		fails("dup", EMFILE);
		fails("fdopendir", ENOMEM);
		if (c) {
			EXPECT_TRUE(closed(0));
			delete c;
		}
		EXPECT_EQ(descriptors(), open);
	}
	EXPECT_EQ(descriptors(), before);
	EXPECT_EQ(listing(d), std::vector<std::string>{"a"});
}
#else
TEST(OsWide, ConvertsUtf8AndBack)
{
	for (const std::string &s : {std::string(""), std::string("abc.dll"), std::string("\xc3\xa9"),
				     std::string("\xe7\x9b\xae\xe5\xbd\x95"), std::string("\xf0\x9f\x98\x80")}) {
		std::wstring w = os::toWide(s);
		EXPECT_EQ(os::toUtf8(w.c_str()), s);
	}
	EXPECT_EQ(os::toWide("\xe7\x9b\xae\xe5\xbd\x95"), L"\u76ee\u5f55");
	EXPECT_EQ(os::toWide("\xf0\x9f\x98\x80"), L"\xd83d\xde00");
	EXPECT_EQ(os::toUtf8(L"a\u76ee"), "a\xe7\x9b\xae");
	// Not UTF-8: overlong, a surrogate, past U+10FFFF, cut short, stray.
	for (const char *bad : {"\xc0\xaf", "a\xed\xa0\x80", "\xf4\x90\x80\x80", "ab\xe7\x9b", "\xff",
				"\x80x"}) {
		EXPECT_EQ(os::toWide(bad), L"") << bad;
	}
}

// Paths longer than MAX_PATH, for each thing that takes a path.
TEST_F(Os, TakesPathsLongerThanMaxPath)
{
	std::string deep = scratch;
	for (char c : {'a', 'b', 'c'}) {
		deep += '\\' + std::string(100, c);
		CreateDirectoryW(os::toWide("\\\\?\\" + deep).c_str(), nullptr);
	}
	ASSERT_GT(deep.size(), 300u);
	for (const char *name : {"data", "copy.dll"})
		ASSERT_TRUE(CopyFileW(os::toWide("\\\\?\\" + at(name)).c_str(),
				      os::toWide("\\\\?\\" + deep + "\\" + name).c_str(), FALSE));
	os::File f;
	ASSERT_EQ(why(os::openFile(deep + "\\data", f)), "(no error)");
	EXPECT_EQ(f.size(), 1000u);
	os::Directory d;
	ASSERT_EQ(why(d.open(deep)), "(no error)");
	EXPECT_EQ(listing(d), (std::vector<std::string>{"copy.dll", "data"}));
	os::File g;
	EXPECT_EQ(why(d.openFile("data", g)), "(no error)");
	EXPECT_EQ(g.size(), 1000u);
	os::Library lib;
	EXPECT_EQ(why(lib.load(deep + "\\copy.dll")), "(no error)");
	EXPECT_NE(lib.symbol("getCertFileCount"), nullptr);
}

// Where Wine keeps \\localhost\share (dosdevices/unc in its prefix), made
// if need be, as a path of this program's; "" outside Wine.
std::string wineShare()
{
	const char *prefix = std::getenv("WINEPREFIX");
	if (!prefix)
		return "";
	std::string share = "Z:" + std::string(prefix) + "/dosdevices/unc";
	std::replace(share.begin(), share.end(), '/', '\\');
	for (const char *part : {"", "\\localhost", "\\localhost\\share"})
		makeDirectory(share + part);
	return share + "\\localhost\\share";
}

// \\server\share\path in the form without the MAX_PATH limit.  Wine
// serves \\localhost\share from dosdevices/unc in its prefix.
TEST_F(Os, TakesUncPaths)
{
	std::string share = wineShare();
	if (share.empty())
		GTEST_SKIP() << "needs a share; under Wine, WINEPREFIX";
	put(share + "\\os_test", pattern());
	os::File f;
	EXPECT_EQ(why(os::openFile("\\\\localhost\\share\\os_test", f)), "(no error)");
	EXPECT_EQ(f.size(), 1000u);
	os::Directory d;
	ASSERT_EQ(why(d.open("\\\\localhost\\share")), "(no error)");
	os::File g;
	EXPECT_EQ(why(d.openFile("os_test", g)), "(no error)");
	EXPECT_EQ(g.size(), 1000u);
	DeleteFileW(os::toWide(share + "\\os_test").c_str());
}

// Files are opened shared, and released when their File goes; a file
// another program holds without sharing is the system's reason.
TEST_F(Os, SharesWhatItOpens)
{
	std::wstring data = os::toWide(at("data"));
	{
		HANDLE writer = CreateFileW(data.c_str(), GENERIC_WRITE,
					    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
					    OPEN_EXISTING, 0, nullptr);
		ASSERT_NE(writer, INVALID_HANDLE_VALUE);
		os::File f;
		EXPECT_EQ(why(os::openFile(at("data"), f)), "(no error)") << "held by a writer";
		CloseHandle(writer);
		EXPECT_FALSE(exclusive(at("data")));
	}
	EXPECT_TRUE(exclusive(at("data"))) << "released with the File";
	HANDLE alone = CreateFileW(data.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(alone, INVALID_HANDLE_VALUE);
	os::File f;
	EXPECT_EQ(why(os::openFile(at("data"), f)), words(ERROR_SHARING_VIOLATION));
	CloseHandle(alone);
}

// Opened withoutWriters, a file keeps writers out while it is open, and
// whoever would rename or delete it, not readers, and its handle is the
// file's; one that a writer holds is "in use", by path or through the
// directory.
TEST_F(Os, KeepsWritersOutWhenAsked)
{
	std::wstring data = os::toWide(at("data"));
	auto hold = [&](DWORD access) {
		return CreateFileW(data.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
				   nullptr, OPEN_EXISTING, 0, nullptr);
	};
	auto opens = [&](DWORD access) {
		HANDLE h = hold(access);
		if (h == INVALID_HANDLE_VALUE)
			return false;
		CloseHandle(h);
		return true;
	};
	{
		os::File f;
		ASSERT_EQ(why(os::openFile(at("data"), f, os::Sharing::withoutWriters)), "(no error)");
		EXPECT_FALSE(opens(GENERIC_WRITE)) << "a writer while it is open";
		EXPECT_FALSE(opens(DELETE)) << "a deleter while it is open";
		EXPECT_FALSE(MoveFileW(data.c_str(), os::toWide(at("moved")).c_str()));
		EXPECT_TRUE(opens(GENERIC_READ));
		LARGE_INTEGER size{};
		EXPECT_TRUE(GetFileSizeEx(os::nativeHandle(f), &size));
		EXPECT_EQ(size.QuadPart, 1000);
	}
	EXPECT_TRUE(opens(GENERIC_WRITE)) << "released with the File";
	HANDLE writer = hold(GENERIC_WRITE);
	ASSERT_NE(writer, INVALID_HANDLE_VALUE);
	os::File f;
	os::Directory d;
	ASSERT_EQ(why(d.open(scratch)), "(no error)");
	EXPECT_EQ(why(os::openFile(at("data"), f, os::Sharing::withoutWriters)), "in use");
	EXPECT_EQ(why(d.openFile("data", f, os::Sharing::withoutWriters)), "in use");
	EXPECT_EQ(why(os::openFile(at("data"), f)), "(no error)") << "shared with writers";
	CloseHandle(writer);
}

// Calls of the layer's made to fail.  The layer is linked into this program,
// so it reaches the system through this program's import table; the table's
// entries for the calls below are patched once to go through a hook of
// ours, which lets every use through but those a Failing names: from its
// first to its last use after the Failing was made (counted from 1), the
// call fails with its error.  For GetFullPathNameW and GetModuleFileNameW,
// ERROR_INSUFFICIENT_BUFFER is an answer rather than a failure: the size of
// the buffer given, as when the path grew between two calls or was cut to
// the buffer.
struct Plan {
	const char *call; // nullptr: the slot is free
	int first, last;
	DWORD error;
	int uses;
};
Plan plans[2] = {};
const Plan *lastPlan = nullptr; // the one that failed last

bool failsNow(const char *call)
{
	for (Plan &p : plans) {
		if (!p.call || std::strcmp(p.call, call) != 0)
			continue;
		p.uses++;
		if (p.uses < p.first || p.uses > p.last)
			return false;
		SetLastError(p.error);
		lastPlan = &p;
		return true;
	}
	return false;
}

// The error of the plan that made the call fail, for a hook whose answer
// depends on it.
DWORD failedWith() { return lastPlan->error; }

class Failing {
public:
	Failing(const char *call, DWORD error, int first = 1, int last = 0)
	{
		for (Plan &p : plans)
			if (!p.call) {
				p = {call, first, last ? last : first, error, 0};
				plan_ = &p;
				return;
			}
		ADD_FAILURE() << "more than two calls made to fail";
	}
	~Failing()
	{
		if (plan_)
			*plan_ = {};
	}
	Failing(const Failing &) = delete;
	Failing &operator=(const Failing &) = delete;
	// The call's uses since the Failing was made.
	int uses() const { return plan_ ? plan_->uses : 0; }

private:
	Plan *plan_ = nullptr;
};

decltype(&CreateFileW) realCreateFileW;
decltype(&ReadFile) realReadFile;
decltype(&GetFullPathNameW) realGetFullPathNameW;
decltype(&GetFileAttributesW) realGetFileAttributesW;
decltype(&GetFileAttributesExW) realGetFileAttributesExW;
decltype(&GetFileType) realGetFileType;
decltype(&GetFileInformationByHandle) realGetFileInformationByHandle;
decltype(&FindFirstFileExW) realFindFirstFileExW;
decltype(&FindNextFileW) realFindNextFileW;
decltype(&GetModuleFileNameW) realGetModuleFileNameW;
decltype(&MultiByteToWideChar) realMultiByteToWideChar;
decltype(&WideCharToMultiByte) realWideCharToMultiByte;
decltype(&LoadLibraryExW) realLoadLibraryExW;
decltype(&FormatMessageW) realFormatMessageW;
decltype(&GetFileInformationByHandleEx) realGetFileInformationByHandleEx;
decltype(&GetFileSizeEx) realGetFileSizeEx;
decltype(&GetStdHandle) realGetStdHandle;
decltype(&GetConsoleMode) realGetConsoleMode;
decltype(&WriteConsoleW) realWriteConsoleW;

std::wstring openedAs; // the path CreateFileW was last given

HANDLE WINAPI hookCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
			      DWORD how, DWORD flags, HANDLE model)
{
	openedAs = path;
	return failsNow("CreateFileW") ? INVALID_HANDLE_VALUE
				       : realCreateFileW(path, access, share, sa, how, flags, model);
}

// ERROR_HANDLE_EOF is an answer too: success and no byte, as Windows tells a
// synchronous handle that its read starts at the end.
BOOL WINAPI hookReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED o)
{
	if (!failsNow("ReadFile"))
		return realReadFile(h, buf, n, got, o);
	*got = 0;
	return failedWith() == ERROR_HANDLE_EOF;
}

DWORD WINAPI hookGetFullPathNameW(LPCWSTR path, DWORD n, LPWSTR buf, LPWSTR *file)
{
	if (!failsNow("GetFullPathNameW"))
		return realGetFullPathNameW(path, n, buf, file);
	return failedWith() == ERROR_INSUFFICIENT_BUFFER ? n + 1 : 0;
}

DWORD WINAPI hookGetFileAttributesW(LPCWSTR path)
{
	return failsNow("GetFileAttributesW") ? INVALID_FILE_ATTRIBUTES : realGetFileAttributesW(path);
}

BOOL WINAPI hookGetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out)
{
	return failsNow("GetFileAttributesExW") ? FALSE : realGetFileAttributesExW(path, level, out);
}

DWORD WINAPI hookGetFileType(HANDLE h)
{
	return failsNow("GetFileType") ? FILE_TYPE_UNKNOWN : realGetFileType(h);
}

// Failing, it leaves the answer zero, the look of a regular file, so that an
// answer read after the failure shows.
BOOL WINAPI hookGetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION out)
{
	if (!failsNow("GetFileInformationByHandle"))
		return realGetFileInformationByHandle(h, out);
	std::memset(out, 0, sizeof *out);
	return FALSE;
}

HANDLE WINAPI hookFindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID out,
				   FINDEX_SEARCH_OPS op, LPVOID filter, DWORD flags)
{
	return failsNow("FindFirstFileExW") ? INVALID_HANDLE_VALUE
					    : realFindFirstFileExW(pattern, level, out, op, filter, flags);
}

BOOL WINAPI hookFindNextFileW(HANDLE h, LPWIN32_FIND_DATAW out)
{
	return failsNow("FindNextFileW") ? FALSE : realFindNextFileW(h, out);
}

std::vector<DWORD> moduleBuffers; // the sizes GetModuleFileNameW was given

DWORD WINAPI hookGetModuleFileNameW(HMODULE m, LPWSTR buf, DWORD n)
{
	moduleBuffers.push_back(n);
	if (!failsNow("GetModuleFileNameW"))
		return realGetModuleFileNameW(m, buf, n);
	if (failedWith() != ERROR_INSUFFICIENT_BUFFER)
		return 0;
	realGetModuleFileNameW(m, buf, n);
	return n;
}

// The conversions also refuse what Windows refuses and Wine takes: a length
// below -1, and for UTF-8 any flag but the one that refuses invalid text,
// or a default character.
bool refused(UINT page, DWORD flags, DWORD allowed, int n, bool defaults)
{
	if (n < -1 || (page == CP_UTF8 && defaults)) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return true;
	}
	if (page == CP_UTF8 && (flags & ~allowed)) {
		SetLastError(ERROR_INVALID_FLAGS);
		return true;
	}
	return false;
}

int WINAPI hookMultiByteToWideChar(UINT page, DWORD flags, LPCCH s, int n, LPWSTR out, int size)
{
	if (failsNow("MultiByteToWideChar") || refused(page, flags, MB_ERR_INVALID_CHARS, n, false))
		return 0;
	return realMultiByteToWideChar(page, flags, s, n, out, size);
}

int WINAPI hookWideCharToMultiByte(UINT page, DWORD flags, LPCWCH s, int n, LPSTR out, int size,
				   LPCCH fill, LPBOOL filled)
{
	if (failsNow("WideCharToMultiByte") || refused(page, flags, WC_ERR_INVALID_CHARS, n, fill || filled))
		return 0;
	return realWideCharToMultiByte(page, flags, s, n, out, size, fill, filled);
}

std::wstring loadedAs; // the path the loader was last given

HMODULE WINAPI hookLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags)
{
	loadedAs = path;
	return failsNow("LoadLibraryExW") ? nullptr : realLoadLibraryExW(path, file, flags);
}

DWORD WINAPI hookFormatMessageW(DWORD flags, LPCVOID from, DWORD id, DWORD language, LPWSTR buf,
				DWORD n, va_list *args)
{
	return failsNow("FormatMessageW") ? 0
					  : realFormatMessageW(flags, from, id, language, buf, n, args);
}

bool noChangeTime = false; // ChangeTime read as 0, as FAT gives it

BOOL WINAPI hookGetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, LPVOID out, DWORD n)
{
	if (failsNow("GetFileInformationByHandleEx"))
		return FALSE;
	BOOL ok = realGetFileInformationByHandleEx(h, what, out, n);
	if (ok && noChangeTime && what == FileBasicInfo)
		static_cast<FILE_BASIC_INFO *>(out)->ChangeTime.QuadPart = 0;
	return ok;
}

BOOL WINAPI hookGetFileSizeEx(HANDLE h, PLARGE_INTEGER size)
{
	return failsNow("GetFileSizeEx") ? FALSE : realGetFileSizeEx(h, size);
}

// A console, while one is set: the standard handles are out and err, which
// GetConsoleMode takes for a console's, and WriteConsoleW records what each
// is given, taking at most takes characters a call.  Failing, WriteConsoleW
// writes nothing, and with ERROR_SUCCESS it says so.
struct Console {
	HANDLE out = reinterpret_cast<HANDLE>(0x7001), err = reinterpret_cast<HANDLE>(0x7002);
	DWORD takes = 0xffffffff;
	std::vector<std::pair<HANDLE, std::wstring>> writes;
};
Console *console = nullptr;

HANDLE WINAPI hookGetStdHandle(DWORD which)
{
	if (!console || (which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE))
		return realGetStdHandle(which);
	return which == STD_OUTPUT_HANDLE ? console->out : console->err;
}

BOOL WINAPI hookGetConsoleMode(HANDLE h, LPDWORD mode)
{
	if (!console || (h != console->out && h != console->err))
		return realGetConsoleMode(h, mode);
	if (failsNow("GetConsoleMode"))
		return FALSE;
	*mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
	return TRUE;
}

BOOL WINAPI hookWriteConsoleW(HANDLE h, const void *text, DWORD n, LPDWORD done, LPVOID reserved)
{
	if (!console)
		return realWriteConsoleW(h, text, n, done, reserved);
	*done = 0;
	if (failsNow("WriteConsoleW"))
		return failedWith() == ERROR_SUCCESS;
	DWORD k = n < console->takes ? n : console->takes;
	console->writes.emplace_back(h, std::wstring(static_cast<const wchar_t *>(text), k));
	*done = k;
	return TRUE;
}

// The names of the calls that this program does not import, so cannot fail.
std::string hookAll()
{
	std::string missing;
#define HOOK(name) KESTROM_HOOK(missing, name)
	HOOK(CreateFileW);
	HOOK(ReadFile);
	HOOK(GetFullPathNameW);
	HOOK(GetFileAttributesW);
	HOOK(GetFileAttributesExW);
	HOOK(GetFileType);
	HOOK(GetFileInformationByHandle);
	HOOK(FindFirstFileExW);
	HOOK(FindNextFileW);
	HOOK(GetModuleFileNameW);
	HOOK(MultiByteToWideChar);
	HOOK(WideCharToMultiByte);
	HOOK(LoadLibraryExW);
	HOOK(FormatMessageW);
	HOOK(GetFileInformationByHandleEx);
	HOOK(GetFileSizeEx);
	HOOK(GetStdHandle);
	HOOK(GetConsoleMode);
	HOOK(WriteConsoleW);
#undef HOOK
	return missing;
}

class OsFailing : public Os {
protected:
	static void SetUpTestSuite()
	{
		Os::SetUpTestSuite();
		static const std::string missing = hookAll();
		ASSERT_EQ(missing, "") << "not imported, so not hooked";
	}
};

// Opening a file, by path and through a directory: each call that can
// fail, failing, gives the layer's answer, and a handle opened meanwhile is
// closed again.
TEST_F(OsFailing, OpeningAFile)
{
	const std::string denied = words(ERROR_ACCESS_DENIED), no = "not a regular file";
	enum { byPath = 1, through = 2 };
	const struct {
		const char *call;
		int use;
		DWORD error;
		std::string want;
		int ways;
	} cases[] = {
		{"MultiByteToWideChar", 1, ERROR_NO_UNICODE_TRANSLATION, no, byPath},
		{"GetFullPathNameW", 1, ERROR_ACCESS_DENIED, no, byPath},
		{"GetFullPathNameW", 2, ERROR_ACCESS_DENIED, no, byPath},
		{"GetFullPathNameW", 2, ERROR_INSUFFICIENT_BUFFER, no, byPath}, // grown since the first
		{"GetFileAttributesW", 1, ERROR_ACCESS_DENIED, denied, byPath | through},
		{"CreateFileW", 1, ERROR_ACCESS_DENIED, denied, byPath | through},
		{"CreateFileW", 1, ERROR_SHARING_VIOLATION, words(ERROR_SHARING_VIOLATION), byPath | through},
		{"GetFileType", 1, ERROR_INVALID_HANDLE, no, byPath | through},
		{"GetFileInformationByHandle", 1, ERROR_ACCESS_DENIED, no, byPath | through},
		{"GetFileInformationByHandleEx", 1, ERROR_ACCESS_DENIED, denied, byPath | through},
	};
	os::Directory d;
	ASSERT_FALSE(d.open(scratch));
	for (const auto &c : cases)
		for (int way : {byPath, through}) {
			if (!(c.ways & way))
				continue;
			SCOPED_TRACE(std::string(c.call) + " failing at use " + std::to_string(c.use) + " with " +
				     std::to_string(c.error) + (way == through ? ", through the directory" : ""));
			os::File f;
			kestrom::Error e;
			{
				Failing failing(c.call, c.error, c.use);
				e = way == through ? d.openFile("data", f) : os::openFile(at("data"), f);
				EXPECT_GE(failing.uses(), c.use) << "not called so often";
			}
			EXPECT_EQ(why(e), c.want);
			EXPECT_EQ(f.size(), 0u);
			EXPECT_TRUE(exclusive(at("data"))) << "a handle left open";
		}
	// What the system has no words for is its error's number.
	os::File f;
	Failing denied1("CreateFileW", ERROR_ACCESS_DENIED), unworded("FormatMessageW", ERROR_NOT_FOUND);
	EXPECT_EQ(why(os::openFile(at("data"), f)), "error 5");
}

// Reading: a read that fails, at once or after the first of its parts, is
// no read.
TEST_F(OsFailing, ReadingAFile)
{
	os::File f;
	ASSERT_FALSE(os::openFile(at("data"), f));
	std::string buf(10, '\0');
	{
		Failing failing("ReadFile", ERROR_LOCK_VIOLATION);
		EXPECT_FALSE(f.readAt(0, buf.data(), buf.size()));
		EXPECT_EQ(failing.uses(), 1);
	}
	{
		// The end of the file before the bytes asked for, told as success
		// with no byte (for as many reads as a loop that took it for a
		// short read would make, so that it does not hang).
		Failing failing("ReadFile", ERROR_HANDLE_EOF, 1, 1000);
		EXPECT_FALSE(f.readAt(0, buf.data(), buf.size()));
		EXPECT_EQ(failing.uses(), 1);
	}
	EXPECT_TRUE(f.readAt(990, buf.data(), buf.size()));
	EXPECT_EQ(buf, pattern().substr(990));
}

// A file whose state cannot be read again is not known to be unchanged;
// on a file system that keeps no ChangeTime (FAT), a rewrite shows in
// LastWriteTime alone, and a change of attributes shows in ChangeTime
// alone where it is kept.
TEST_F(OsFailing, SeesChangesByEitherTime)
{
	const std::string path = at("times");
	for (const char *call : {"GetFileSizeEx", "GetFileInformationByHandleEx"}) {
		put(path, pattern());
		os::File f;
		ASSERT_FALSE(os::openFile(path, f));
		Failing failing(call, ERROR_ACCESS_DENIED);
		EXPECT_EQ(why(f.unchanged()), words(ERROR_ACCESS_DENIED)) << call;
	}
	namespace fs = std::filesystem;
	for (bool fat : {true, false}) {
		put(path, pattern());
		fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
		noChangeTime = fat;
		os::File f;
		ASSERT_FALSE(os::openFile(path, f));
		EXPECT_EQ(why(f.unchanged()), "(no error)") << fat;
		if (fat)
			put(path, std::string(1000, 'y'));
		else
			ASSERT_TRUE(SetFileAttributesW(os::toWide(path).c_str(), FILE_ATTRIBUTE_READONLY));
		EXPECT_EQ(why(f.unchanged()), "changed while it was read") << (fat ? "FAT, rewritten" : "attributes");
		noChangeTime = false;
		SetFileAttributesW(os::toWide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
	}
	DeleteFileW(os::toWide(path).c_str());
}

// Text to a console: UTF-16, lines ended by "\r\n", what is not UTF-8 as
// U+FFFD, to the stream's own handle, after what the C library holds for
// it; in pieces of at most 8192 characters that never part a surrogate
// pair, each piece again from where the console stopped.  A console that
// refuses, or takes nothing, is a failure (EIO); a handle that is none, or
// no console, is written through the C library.
TEST_F(OsFailing, WritesToTheConsole)
{
	Console c;
	std::vector<std::pair<HANDLE, std::wstring>> writes;
	auto write = [&](std::FILE *stream, const std::string &text) {
		console = &c;
		c.writes.clear();
		bool ok = os::writeText(stream, text);
		console = nullptr;
		writes = c.writes;
		return ok;
	};
	using Writes = std::vector<std::pair<HANDLE, std::wstring>>;
	EXPECT_TRUE(write(stdout, "a\nb\xc3\xa9\xff\n"));
	EXPECT_EQ(writes, (Writes{{c.out, L"a\r\nb\u00e9\ufffd\r\n"}}));
	EXPECT_TRUE(write(stderr, "e"));
	EXPECT_EQ(writes, (Writes{{c.err, L"e"}}));
	EXPECT_TRUE(write(stdout, ""));
	EXPECT_EQ(writes, Writes{});

	// A pair across the first piece's end, then a piece of exactly 8192.
	const std::string pair = "\xf0\x9f\x98\x80";
	const std::string text = std::string(8191, 'a') + pair + std::string(8190, 'b') + "\n";
	const std::wstring wide = std::wstring(8191, L'a') + L"\xd83d\xde00" + std::wstring(8190, L'b') + L"\r\n";
	EXPECT_TRUE(write(stdout, text));
	std::vector<std::size_t> pieces;
	std::wstring all;
	for (const auto &w : writes)
		pieces.push_back(w.second.size()), all += w.second;
	EXPECT_EQ(pieces, (std::vector<std::size_t>{8191, 8192, 2}));
	EXPECT_TRUE(all == wide);
	c.takes = 5000;
	EXPECT_TRUE(write(stdout, text));
	all.clear();
	for (const auto &w : writes)
		all += w.second;
	EXPECT_TRUE(all == wide) << "taken in parts";
	c.takes = 0xffffffff;

	for (DWORD error : {DWORD{ERROR_INVALID_HANDLE}, DWORD{ERROR_SUCCESS}}) {
		errno = 0;
		Failing failing("WriteConsoleW", error, 1, 1000);
		EXPECT_FALSE(write(stdout, "x")) << error;
		EXPECT_EQ(errno, EIO) << error;
		EXPECT_EQ(failing.uses(), 1) << error;
	}

	// No console: the C library's stream, after what it held.
	for (int how : {0, 1, 2}) {
		std::FILE *f = std::tmpfile();
		ASSERT_TRUE(f);
		HANDLE out = c.out;
		if (how == 0)
			c.out = nullptr;
		if (how == 1)
			c.out = INVALID_HANDLE_VALUE;
		std::fputs("held ", f);
		bool ok;
		{
			Failing failing("GetConsoleMode", ERROR_INVALID_HANDLE, how == 2 ? 1 : 1000);
			ok = write(f, "text\n");
		}
		c.out = out;
		EXPECT_TRUE(ok) << how;
		EXPECT_EQ(writes, Writes{}) << how;
		std::rewind(f);
		char b[32] = {};
		EXPECT_EQ(std::fread(b, 1, sizeof b - 1, f), 10u) << how;
		EXPECT_STREQ(b, "held text\n") << how;
		std::fclose(f);
	}
	// A console: what the stream held is flushed first.
	std::FILE *f = std::tmpfile();
	ASSERT_TRUE(f);
	std::fputs("held", f);
	EXPECT_TRUE(write(f, "x"));
	EXPECT_EQ(writes, (Writes{{c.out, L"x"}}));
	std::rewind(f);
	char b[8] = {};
	EXPECT_EQ(std::fread(b, 1, sizeof b - 1, f), 4u);
	std::fclose(f);
	// What it held cannot be written (a handle open for reading alone):
	// a failure, and nothing after it on the console.
	put(at("unwritable"), "");
	HANDLE h = CreateFileW(os::toWide(at("unwritable")).c_str(), GENERIC_READ,
			       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
			       nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE);
	int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY);
	ASSERT_GE(fd, 0);
	std::FILE *g = _fdopen(fd, "w");
	ASSERT_TRUE(g);
	std::fputs("held", g);
	EXPECT_FALSE(write(g, "x"));
	EXPECT_EQ(writes, Writes{});
	std::fclose(g);
	DeleteFileW(os::toWide(at("unwritable")).c_str());
}

// Opening a directory: a sharing violation is tried again with deletion
// shared, and any other failure, or a second violation, is the answer.
TEST_F(OsFailing, OpeningADirectory)
{
	const std::string violation = words(ERROR_SHARING_VIOLATION);
	const struct {
		const char *call;
		int first, last;
		DWORD error;
		std::string want;
		int uses;
	} cases[] = {
		{"MultiByteToWideChar", 1, 1, ERROR_NO_UNICODE_TRANSLATION, "not a directory", 1},
		{"GetFullPathNameW", 1, 1, ERROR_ACCESS_DENIED, "not a directory", 1},
		{"GetFullPathNameW", 2, 2, ERROR_INSUFFICIENT_BUFFER, "not a directory", 2},
		{"GetFileAttributesW", 1, 1, ERROR_ACCESS_DENIED, "no such directory", 1},
		{"CreateFileW", 1, 1, ERROR_SHARING_VIOLATION, "(no error)", 2},
		{"CreateFileW", 1, 2, ERROR_SHARING_VIOLATION, violation, 2},
		{"CreateFileW", 1, 1, ERROR_ACCESS_DENIED, words(ERROR_ACCESS_DENIED), 1},
		{"CreateFileW", 2, 2, ERROR_ACCESS_DENIED, "(no error)", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.call) + " failing at uses " + std::to_string(c.first) + "-" +
			     std::to_string(c.last) + " with " + std::to_string(c.error));
		os::Directory d;
		kestrom::Error e;
		{
			Failing failing(c.call, c.error, c.first, c.last);
			e = d.open(at("listed"));
			EXPECT_EQ(failing.uses(), c.uses);
		}
		EXPECT_EQ(why(e), c.want);
		if (e)
			continue;
		EXPECT_EQ(listing(d).size(), 4u);
		EXPECT_EQ(d.pathOf("a"), at("listed") + "\\a");
	}
	EXPECT_TRUE(exclusive(at("listed"))) << "a handle left open";
}

// Listing: no first entry is an empty listing, and any other failure, at
// the first entry or a later one, is the answer, after the entries before.
TEST_F(OsFailing, ListingADirectory)
{
	os::Directory d;
	ASSERT_FALSE(d.open(at("listed")));
	const std::string denied = words(ERROR_ACCESS_DENIED);
	const struct {
		const char *call;
		int use;
		DWORD error;
		std::string want;
		std::size_t listed; // of ".", "..", and the four entries
	} cases[] = {
		{"FindFirstFileExW", 1, ERROR_FILE_NOT_FOUND, "(no error)", 0},
		{"FindFirstFileExW", 1, ERROR_ACCESS_DENIED, denied, 0},
		{"FindNextFileW", 1, ERROR_NO_MORE_FILES, "(no error)", 0},
		{"FindNextFileW", 5, ERROR_NO_MORE_FILES, "(no error)", 3},
		{"FindNextFileW", 3, ERROR_ACCESS_DENIED, denied, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.call) + " failing at use " + std::to_string(c.use) + " with " +
			     std::to_string(c.error));
		std::vector<std::string> names;
		kestrom::Error e;
		{
			Failing failing(c.call, c.error, c.use);
			e = d.list([&](const std::string &name) { names.push_back(name); });
			EXPECT_EQ(failing.uses(), c.use);
		}
		EXPECT_EQ(why(e), c.want);
		EXPECT_EQ(names.size(), c.listed);
	}
	EXPECT_EQ(listing(d).size(), 4u);
}

// Loading a library: a path that cannot be made absolute, attributes that
// cannot be read, and the loader's refusal, each in the system's words.
TEST_F(OsFailing, LoadingALibrary)
{
	const struct {
		const char *call;
		int use;
		DWORD error;
		std::string want;
	} cases[] = {
		{"GetFullPathNameW", 1, ERROR_ACCESS_DENIED, "not a regular file"},
		{"GetFileAttributesExW", 1, ERROR_ACCESS_DENIED, words(ERROR_ACCESS_DENIED)},
		{"LoadLibraryExW", 1, ERROR_BAD_EXE_FORMAT, words(ERROR_BAD_EXE_FORMAT)},
		// "EXE %1 is marked invalid": the insert is inside the sentence.
		{"LoadLibraryExW", 1, ERROR_EXE_MARKED_INVALID, words(ERROR_EXE_MARKED_INVALID)},
	};
	for (const auto &c : cases) {
		os::Library lib;
		Failing failing(c.call, c.error, c.use);
		EXPECT_EQ(why(lib.load(at("copy.dll"))), c.want) << c.call;
		EXPECT_EQ(failing.uses(), c.use) << c.call;
	}
}

// The program's own path: cut to the buffer, it is asked for again in a
// larger one; a failure is the answer.
TEST_F(OsFailing, FindingTheProgramsDirectory)
{
	std::string want, dir;
	ASSERT_FALSE(os::ownDirectory(want));
	{
		Failing failing("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER);
		EXPECT_EQ(why(os::ownDirectory(dir)), "(no error)");
		EXPECT_EQ(failing.uses(), 2);
	}
	EXPECT_EQ(dir, want);
	{
		// Each time in a larger buffer, as a path that is longer needs.
		moduleBuffers.clear();
		Failing failing("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER, 1, 3);
		EXPECT_EQ(why(os::ownDirectory(dir)), "(no error)");
		EXPECT_EQ(failing.uses(), 4);
		ASSERT_EQ(moduleBuffers.size(), 4u);
		for (std::size_t k = 1; k < 4; k++)
			EXPECT_GT(moduleBuffers[k], moduleBuffers[k - 1]) << k;
	}
	EXPECT_EQ(dir, want);
	std::string none = "unchanged";
	Failing failing("GetModuleFileNameW", ERROR_ACCESS_DENIED);
	EXPECT_EQ(why(os::ownDirectory(none)), words(ERROR_ACCESS_DENIED));
	EXPECT_EQ(none, "unchanged");
	// Nor is the failure ever taken for a path hidden from the process,
	// which Windows never hides.
	EXPECT_FALSE(os::ownPathHidden());
}

// A conversion that fails is empty, whichever way; one that the system
// takes as Windows does gives the text.
TEST_F(OsFailing, ConvertingText)
{
	EXPECT_EQ(os::toWide("a\xe7\x9b\xae"), L"a\u76ee");
	EXPECT_EQ(os::toUtf8(L"a\u76ee"), "a\xe7\x9b\xae");
	{
		Failing failing("MultiByteToWideChar", ERROR_NO_UNICODE_TRANSLATION);
		EXPECT_EQ(os::toWide("abc"), L"");
	}
	{
		Failing failing("WideCharToMultiByte", ERROR_NO_UNICODE_TRANSLATION);
		EXPECT_EQ(os::toUtf8(L"abc"), "");
	}
	EXPECT_EQ(os::toUtf8(os::toWide("abc").c_str()), "abc");
}

// A UNC path reaches the system in the \\?\UNC\ form, whole (Wine takes
// a path with a separator doubled as it takes the path, so the form given
// is asserted).
TEST_F(OsFailing, OpensUncPathsInTheFormWithoutTheLimit)
{
	std::string share = wineShare();
	if (share.empty())
		GTEST_SKIP() << "needs a share; under Wine, WINEPREFIX";
	put(share + "\\unc_form", "unc");
	os::File f;
	EXPECT_EQ(why(os::openFile("\\\\localhost\\share\\unc_form", f)), "(no error)");
	EXPECT_EQ(os::toUtf8(openedAs.c_str()), "\\\\?\\UNC\\localhost\\share\\unc_form");
	EXPECT_EQ(f.size(), 3u);
	DeleteFileW(os::toWide(share + "\\unc_form").c_str());
}

// A library's path at the loader's limit: one of MAX_PATH - 1 characters is
// given to the loader as it is, one of MAX_PATH in the form without the
// limit (which Wine does not hold to, so the path given is asserted).
TEST_F(OsFailing, LoadsLibrariesAtMaxPath)
{
	for (std::size_t length : {std::size_t{MAX_PATH - 1}, std::size_t{MAX_PATH}}) {
		std::string name = "m" + std::to_string(length) + ".dll";
		std::size_t room = length - scratch.size() - 2 - name.size();
		ASSERT_LT(room, 256u) << "the scratch directory's path is too short";
		std::string dir = at(std::string(room, 'm')), path = dir + sep + name;
		ASSERT_EQ(path.size(), length);
		CreateDirectoryW(os::toWide("\\\\?\\" + dir).c_str(), nullptr);
		ASSERT_TRUE(CopyFileW(os::toWide(at("copy.dll")).c_str(), os::toWide("\\\\?\\" + path).c_str(),
				      FALSE));
		os::Library l;
		EXPECT_EQ(why(l.load(path)), "(no error)") << length;
		EXPECT_NE(l.symbol("getCertFileCount"), nullptr) << length;
		EXPECT_EQ(os::toUtf8(loadedAs.c_str()), (length < MAX_PATH ? "" : "\\\\?\\") + path);
	}
}
#endif

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (argc != 2) {
		std::fprintf(stderr, "usage: os_test SCRATCH_DIR\n");
		return 2;
	}
	scratch = argv[1];
#ifdef _WIN32
	std::replace(scratch.begin(), scratch.end(), '/', '\\');
#endif
	return RUN_ALL_TESTS();
}
