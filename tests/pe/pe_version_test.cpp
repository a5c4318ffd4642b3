// SPDX-License-Identifier: MIT
// The PE version reader against the files make_fixtures.py built, each read
// from its bytes and from its path; paths that are no regular file; and on
// Windows, the system's own version API as the oracle for every sound file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_version.hpp"
#include "pe_headers.hpp"

#ifdef _WIN32
#include "version_api.hpp"
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>
#endif

namespace {

using kestrom::PeStatus;
using kestrom::PeVersion;

struct Fixture {
	std::string file, want; // want: "ok 1.0.0.4", "malformed: why", "notPe", ...
};

// The answer as fixtures.txt writes it: the version of an ok one, the
// reason of a malformed or noVersion one.  An answer that is not ok holds
// neither a version nor languages: the tool takes its languages whatever
// the status.
std::string show(const PeVersion &v)
{
	static const char *const names[] = {"ok", "noVersion", "notPe", "malformed", "unreadable"};
	auto i = static_cast<unsigned>(v.status);
	std::string s = i < 5 ? names[i] : "status " + std::to_string(i);
	if (v.status == PeStatus::ok)
		for (int k = 0; k < 4; k++) {
			s += k ? '.' : ' ';
			s += std::to_string(v.part[k]);
		}
	else if (v.part[0] | v.part[1] | v.part[2] | v.part[3] | v.languages)
		s += " with a version";
	bool why = v.status == PeStatus::malformed || v.status == PeStatus::noVersion;
	if (why != (v.reason != nullptr) && v.status != PeStatus::unreadable)
		s += v.reason ? " with a reason" : " without a reason";
	else if (why)
		s += ": " + kestrom::versionReason(v);
	return s;
}

std::string fixturePath(const std::string &file) { return PE_FIXTURES_DIR "/" + file; }

std::string specialPath(const std::string &name) { return PE_SPECIAL_DIR "/" + name; }

std::vector<Fixture> fixtures()
{
	std::vector<Fixture> all;
	std::ifstream in(fixturePath("fixtures.txt"));
	std::string file, status, version, reason;
	while (in >> file >> status >> version) {
		std::getline(in, reason);
		all.push_back({file, status == "ok" ? status + " " + version
				     : reason.empty() ? status
						      : status + ":" + reason});
	}
	return all;
}

// Read into a buffer of exactly the file's size, so that AddressSanitizer
// sees any read past it.
std::vector<unsigned char> bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

PeVersion fromBytes(const std::vector<unsigned char> &b)
{
	auto *copy = b.empty() ? nullptr : new unsigned char[b.size()];
	std::copy(b.begin(), b.end(), copy);
	PeVersion v = kestrom::readPeVersion(copy, b.size());
	delete[] copy;
	return v;
}

bool exists(const std::string &path)
{
#ifdef _WIN32
	return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
#endif
}

TEST(PeVersion, EachFixtureFromItsBytesAndItsPath)
{
	auto all = fixtures();
	ASSERT_GT(all.size(), 40u) << "fixtures.txt missing or short";
	for (const auto &f : all) {
		SCOPED_TRACE(f.file);
		EXPECT_EQ(show(fromBytes(bytes(fixturePath(f.file)))), f.want);
		EXPECT_EQ(show(readFileVersion(fixturePath(f.file).c_str())), f.want);
	}
}

// Every prefix of a good image, each in a buffer of exactly its length: not
// PE while shorter than "MZ", then malformed until the sections that hold
// the tree and the version data are whole, and from there on the full
// answer.
TEST(PeVersion, EveryPrefixOfAGoodImage)
{
	for (const char *file : {"catalogue/delkdo.dll", "catalogue/tobgim.dll"}) {
		auto b = bytes(fixturePath(file));
		std::string full = show(fromBytes(b)), got;
		ASSERT_EQ(full.rfind("ok", 0), 0u) << file;
		std::size_t n = 0;
		auto prefix = [&] { return show(fromBytes({b.begin(), b.begin() + static_cast<long>(n)})); };
		while (n < b.size() && (got = prefix()).rfind(n < 2 ? "notPe" : "malformed", 0) == 0)
			n++;
		EXPECT_EQ(prefix(), full) << file << " cut at " << n;
		EXPECT_GT(n, b.size() / 2) << file << ": answered before its resource section was whole";
		for (; n <= b.size(); n++)
			if ((got = prefix()) != full) {
				ADD_FAILURE() << file << " cut at " << n << ": " << got;
				break;
			}
	}
}

// What a row shows beside the version: the image's machine, and how many
// languages its version resource holds (the first is taken).
TEST(PeVersion, MachineAndLanguages)
{
	struct {
		const char *file;
		unsigned machine, languages;
	} cases[] = {{"catalogue/delkdo.dll", 0x14c, 1}, {"catalogue/tobgim.dll", 0x8664, 1},
		     {"other/several.dll", 0x8664, 2}, {"other/no-resource.dll", 0x14c, 0},
		     {"other/text.txt", 0, 0}};
	for (const auto &c : cases) {
		PeVersion v = fromBytes(bytes(fixturePath(c.file)));
		EXPECT_EQ(v.machine, c.machine) << c.file;
		EXPECT_EQ(v.languages, c.languages) << c.file;
	}
}

// The headers every reader starts from, cut short at each field in turn
// (and with a magic that is neither PE32 nor PE32+): the fields are read in
// order, and those not yet read when reading stops are 0.
TEST(PeHeaders, FieldsNotYetReadAreZero)
{
	auto b = bytes(fixturePath("catalogue/delkdo.dll"));
	auto u16 = [&](std::size_t at) { return static_cast<kestrom::pe::u64>(b[at] | b[at + 1] << 8); };
	auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
	const std::size_t nt = static_cast<std::size_t>(u32(60)), opt = nt + 24;
	ASSERT_EQ(u16(opt), 0x10bu) << "a PE32 image";
	// What each field is once read.
	const kestrom::pe::Headers whole{PeStatus::ok, nullptr, static_cast<unsigned>(u16(nt + 4)), opt, 96,
					 u16(nt + 20), u16(nt + 6), u32(opt + 36), u32(opt + 92)};
	struct Case {
		const char *what;
		std::size_t size;
		PeStatus status;
		int read; // 0 none, 2 the file header (with the magic), 3 FileAlignment too, 4 all
		bool badMagic = false;
	};
	const Case cases[] = {
		{"nothing", 0, PeStatus::notPe, 0},
		{"a DOS header cut short", 63, PeStatus::malformed, 0},
		{"the file header cut short", nt + 4 + 19, PeStatus::malformed, 0},
		{"to the magic", opt + 2, PeStatus::malformed, 2},
		{"to FileAlignment", opt + 40, PeStatus::malformed, 3},
		{"a byte short of NumberOfRvaAndSizes' end", opt + 95, PeStatus::malformed, 3},
		{"the magic neither PE32 nor PE32+", b.size(), PeStatus::malformed, 2, true},
		{"whole", b.size(), PeStatus::ok, 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<unsigned char> cut(b.begin(), b.begin() + static_cast<long>(c.size));
		if (c.badMagic)
			cut[opt] = 0x07;
		kestrom::pe::Headers h = kestrom::pe::readHeaders(kestrom::ImageBytes(cut.data(), cut.size()));
		EXPECT_EQ(h.status, c.status);
		EXPECT_EQ(h.reason == nullptr, c.status == PeStatus::ok || c.status == PeStatus::notPe);
		EXPECT_EQ(h.machine, c.read >= 2 ? whole.machine : 0u);
		EXPECT_EQ(h.optional, c.read >= 2 ? whole.optional : 0u);
		EXPECT_EQ(h.optionalSize, c.read >= 2 ? whole.optionalSize : 0u);
		EXPECT_EQ(h.sectionCount, c.read >= 2 ? whole.sectionCount : 0u);
		EXPECT_EQ(h.fixed, c.read >= 2 && !c.badMagic ? whole.fixed : 0u);
		EXPECT_EQ(h.fileAlignment, c.read >= 3 ? whole.fileAlignment : 0u);
		EXPECT_EQ(h.directories, c.read >= 4 ? whole.directories : 0u);
	}
}

TEST(PeVersion, NullBytesOfSizeZeroAreNotPe)
{
	EXPECT_EQ(show(kestrom::readPeVersion(nullptr, 0)), "notPe");
}

TEST(PeFileVersion, PathsThatAreNoRegularFile)
{
	const std::string good = "ok 1.0.0.4", no = "unreadable";
	// Wine may show a FIFO as missing or as an empty file; either way it
	// must be answered without waiting for a writer.
#ifdef _WIN32
	const std::string fifoToo = "notPe", otherCase = good, device = "NUL";
#else
	const std::string fifoToo = no, otherCase = no, device = "/dev/null";
#endif
	const struct {
		std::string path, want, orElse;
	} cases[] = {
		{specialPath("dir"), no, no},
		{specialPath("fifo"), no, fifoToo},
		{specialPath("link-good"), good, good},
		{specialPath("link-fifo"), no, fifoToo},
		{specialPath("link-dir"), no, no},
		{specialPath("dangling"), no, no},
		{specialPath("missing"), no, no},
		{specialPath("k\xc3\xb6mponent-\xe7\x89\x88\xe6\x9c\xac.dll"), good, good},
		{specialPath("delkdo.dll"), good, good},
		{specialPath("huge.dll"), good, good},
		{specialPath("far.dll"), good, good},
		{specialPath("DELKDO.DLL"), otherCase, otherCase},
		{specialPath("dir/"), no, no},
		{specialPath(""), no, no},
		{"", no, no},
		{device, no, no},
	};
	ASSERT_TRUE(exists(specialPath("link-good"))) << "make_special_files.py has not run";
	for (const auto &c : cases) {
		PeVersion v = readFileVersion(c.path.c_str());
		std::string got = show(v);
		EXPECT_TRUE(got == c.want || got == c.orElse) << c.path << ": " << got << ", want " << c.want;
		if (got == no) {
			EXPECT_EQ(v.machine, 0u) << c.path;
		}
	}
	EXPECT_EQ(show(readFileVersion(nullptr)), no);
}

#ifdef _WIN32
// A file that another program holds open without sharing it.
TEST(PeFileVersion, FileWithoutReadPermission)
{
	std::string path = specialPath("delkdo.dll");
	HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
	EXPECT_EQ(show(readFileVersion(path.c_str())), "unreadable");
	CloseHandle(h);
	EXPECT_EQ(show(readFileVersion(path.c_str())), "ok 1.0.0.4");
}
#else
// The answers for paths, one a line, from a child process that may not read
// what its owner may not: root may read anything, so as root the child
// leaves for a user namespace of its own, where root's files are a
// stranger's (or, where that is refused, becomes nobody).
std::string readAsOwner(const std::vector<std::string> &paths)
{
	int out[2];
	if (pipe(out) != 0)
		return "no pipe";
	pid_t child = fork();
	if (child == 0) {
		close(out[0]);
		if (geteuid() == 0 && unshare(CLONE_NEWUSER) != 0 &&
		    (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
			_exit(3);
		std::string all;
		for (const auto &p : paths)
			all += show(readFileVersion(p.c_str())) + "\n";
		_exit(write(out[1], all.data(), all.size()) == static_cast<ssize_t>(all.size()) ? 0 : 4);
	}
	close(out[1]);
	std::string got;
	char buf[256];
	for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
		got.append(buf, static_cast<std::size_t>(n));
	close(out[0]);
	int status = 0;
	if (child < 0 || waitpid(child, &status, 0) != child)
		return "no child";
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "the child failed, status " + std::to_string(status);
	return got;
}

// A file of mode 0 beside one that the same process reads, so that what
// fails is the permission, not the way to the file.  Both are copies in a
// directory of their own under /tmp, which anyone may enter: the build tree
// may lie below a directory that only its owner enters.
TEST(PeFileVersion, FileWithoutReadPermission)
{
	char dir[] = "/tmp/pe_version_test.XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	ASSERT_EQ(chmod(dir, 0755), 0);
	std::string readable = std::string(dir) + "/delkdo.dll", closed = std::string(dir) + "/no-permission.dll";
	namespace fs = std::filesystem;
	std::error_code e;
	fs::copy_file(specialPath("delkdo.dll"), readable, e);
	fs::copy_file(specialPath("delkdo.dll"), closed, e);
	chmod(readable.c_str(), 0644);
	chmod(closed.c_str(), 0);
	std::string got = readAsOwner({readable, closed});
	fs::remove_all(dir, e);
	EXPECT_EQ(got, "ok 1.0.0.4\nunreadable\n");
}
#endif

// A file cut short after it was opened: at its start, inside its resource
// tree, and where its headers start, past the part of the file already read.
// The sizes checked no longer hold, and the read that fails says so.
TEST(PeFileVersion, FileCutShortWhileOpen)
{
	const struct {
		const char *file;
		std::uintmax_t cut;
	} cases[] = {{"catalogue/tobgim.dll", 0},
		     {"catalogue/tobgim.dll", 11792},
		     {"other/headers-past-sections.dll", 4096}};
	// A name of this process's own, removed however the test ends.
#ifdef _WIN32
	unsigned long id = GetCurrentProcessId();
#else
	unsigned long id = static_cast<unsigned long>(getpid());
#endif
	std::string path = testing::TempDir() + "pe_version_cut_short." + std::to_string(id) + ".dll";
	struct Removed {
		const std::string &path;
		~Removed() { std::filesystem::remove(path); }
	} removed{path};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file + (" cut at " + std::to_string(c.cut)));
		auto good = bytes(fixturePath(c.file));
		std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(good.data()),
							     static_cast<std::streamsize>(good.size()));
		kestrom::os::File f;
		ASSERT_FALSE(kestrom::os::openFile(path, f));
		ASSERT_EQ(f.size(), good.size());
		std::error_code e;
		std::filesystem::resize_file(path, c.cut, e);
		if (e)
			GTEST_SKIP() << "cannot cut an open file: " << e.message();
		PeVersion v = kestrom::readPeVersion(kestrom::ImageBytes(f));
		EXPECT_EQ(show(v), "unreadable");
		EXPECT_STREQ(v.reason, "the file cannot be read");
	}
}

// The pages the reader reads are kept: read again from the same
// ImageBytes after the file is overwritten with zeros, an image gives the
// same answer, even the one of 65,535 sections and root entries, whose
// section table and root the reader reads in batches.
TEST(PeFileVersion, ReadAgainAfterTheFileChanged)
{
#ifdef _WIN32
	unsigned long id = GetCurrentProcessId();
#else
	unsigned long id = static_cast<unsigned long>(getpid());
#endif
	std::string path = testing::TempDir() + "pe_version_read_again." + std::to_string(id) + ".dll";
	struct Removed {
		const std::string &path;
		~Removed() { std::filesystem::remove(path); }
	} removed{path};
	for (const char *file : {"catalogue/delkdo.dll", "other/sections-65535.dll"}) {
		SCOPED_TRACE(file);
		auto good = bytes(fixturePath(file));
		std::ofstream(path, std::ios::binary | std::ios::trunc)
			.write(reinterpret_cast<const char *>(good.data()), static_cast<std::streamsize>(good.size()));
		kestrom::os::File f;
		ASSERT_FALSE(kestrom::os::openFile(path, f));
		kestrom::ImageBytes image(f);
		std::string first = show(kestrom::readPeVersion(image));
		EXPECT_EQ(first.rfind("ok", 0), 0u) << first;
		std::ofstream(path, std::ios::binary | std::ios::trunc)
			.write(std::string(good.size(), '\0').data(), static_cast<std::streamsize>(good.size()));
		EXPECT_EQ(show(kestrom::readPeVersion(image)), first);
	}
}

#ifdef _WIN32
// Broken files are only read, by the reader alone: it must come back.
// Where Wine's loader is not the Windows one, Windows is followed: Wine takes
// PointerToRawData as it stands, where Windows rounds it down to 0x200, and
// takes any signature that starts "PE\0", where Windows wants "PE\0\0".
TEST(PeVersionOracle, SoundFilesAgreeWithTheVersionApi)
{
	const std::string notAsWindows[] = {"other/raw-pointer-601.dll", "other/raw-pointer-610.dll",
					    "other/file-alignment-1000000-raw-601.dll",
					    "other/pe-signature-01.dll"};
	for (const auto &f : fixtures()) {
		SCOPED_TRACE(f.file);
		std::string got = show(readFileVersion(fixturePath(f.file).c_str()));
		if (f.want.rfind("malformed", 0) == 0 ||
		    std::find(std::begin(notAsWindows), std::end(notAsWindows), f.file) != std::end(notAsWindows))
			continue;
		EXPECT_EQ(got.rfind("ok", 0) == 0 ? got : "none", versionApi(fixturePath(f.file)));
	}
}
#endif

} // namespace
