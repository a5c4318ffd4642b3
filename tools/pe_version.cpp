// Reads a PE file's FILEVERSION from its version resource.  One walk over a
// source that reads n bytes at an offset serves both memory and files; every
// range is checked against the file size before it is read.
#include "pe_version.hpp"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrom {
namespace {

typedef std::uint64_t u64;

struct Source {
	u64 size;
	bool (*read)(void *ctx, u64 off, void *buf, std::size_t n);
	void *ctx;
};

// File bytes [raw, raw + len) hold RVAs [va, va + len), as far as the file
// reaches: each read is checked against its size.
struct Section {
	u64 va, len, raw;
};

unsigned rd16(const unsigned char *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }

u64 rd32(const unsigned char *p) { return rd16(p) | static_cast<u64>(rd16(p + 2)) << 16; }

// n is never more than a buffer here holds.
PeStatus get(const Source &s, u64 off, void *buf, u64 n)
{
	if (off > s.size || n > s.size - off)
		return PeStatus::malformed;
	return s.read(s.ctx, off, buf, static_cast<std::size_t>(n)) ? PeStatus::ok : PeStatus::unreadable;
}

// The first of count section headers at off holding [rva, rva + n).
PeStatus findSection(const Source &s, u64 off, u64 count, u64 rva, u64 n, Section *sec)
{
	unsigned char b[100 * 40];
	PeStatus st;
	for (u64 i = 0; i < count;) {
		u64 k = count - i < 100 ? count - i : 100;
		if ((st = get(s, off + i * 40, b, k * 40)) != PeStatus::ok)
			return st;
		for (u64 j = 0; j < k; j++) {
			const unsigned char *h = b + j * 40;
			u64 vsize = rd32(h + 8), va = rd32(h + 12), rawsize = rd32(h + 16);
			u64 raw = rd32(h + 20), len = vsize && vsize < rawsize ? vsize : rawsize;
			if (rva >= va && rva - va <= len && n <= len - (rva - va)) {
				*sec = {va, len, raw};
				return PeStatus::ok;
			}
		}
		i += k;
	}
	return PeStatus::malformed;
}

// The directory at RVA dir, which must lie in sec: its entry count in *count,
// and in *found the OffsetToData of the first entry, or of the first ID entry
// named id when id is not 0.
PeStatus readDir(const Source &s, const Section &sec, u64 dir, u64 id, u64 *count, u64 *found)
{
	unsigned char b[512 * 8];
	PeStatus st;
	u64 at = sec.raw + (dir - sec.va);
	if (dir - sec.va + 16 > sec.len)
		return PeStatus::malformed;
	if ((st = get(s, at, b, 16)) != PeStatus::ok)
		return st;
	u64 named = rd16(b + 12), i = id ? named : 0;
	*count = named + rd16(b + 14);
	if (*count * 8 > sec.len - (dir - sec.va) - 16)
		return PeStatus::malformed;
	while (i < *count) {
		u64 k = !id ? 1 : *count - i < 512 ? *count - i : 512;
		if ((st = get(s, at + 16 + i * 8, b, k * 8)) != PeStatus::ok)
			return st;
		for (u64 j = 0; j < k; j++)
			if (!id || rd32(b + j * 8) == id) {
				*found = rd32(b + j * 8 + 4);
				return PeStatus::ok;
			}
		i += k;
	}
	return PeStatus::noVersion;
}

PeStatus walk(const Source &s, std::uint16_t part[4])
{
	unsigned char b[92];
	PeStatus st;
	if (s.size < 2)
		return PeStatus::notPe;
	if ((st = get(s, 0, b, 2)) != PeStatus::ok)
		return st;
	if (b[0] != 'M' || b[1] != 'Z')
		return PeStatus::notPe;
	if ((st = get(s, 60, b, 4)) != PeStatus::ok)
		return st;
	u64 pe = rd32(b);
	if ((st = get(s, pe, b, 4)) != PeStatus::ok)
		return st;
	if (std::memcmp(b, "PE\0\0", 4) != 0)
		return PeStatus::notPe;

	// File header, then the optional header's magic.
	if ((st = get(s, pe + 4, b, 22)) != PeStatus::ok)
		return st;
	u64 nsec = rd16(b + 2), optsize = rd16(b + 16), opt = pe + 24;
	unsigned magic = rd16(b + 20);
	u64 fixed = magic == 0x10b ? 96 : magic == 0x20b ? 112 : 0;
	if (!fixed)
		return PeStatus::malformed;
	if ((st = get(s, opt + fixed - 4, b, 4)) != PeStatus::ok)
		return st;
	// Only the directories up to the resource one (the third) must fit.
	u64 ndirs = rd32(b), rsrc = 0;
	if (optsize < fixed + 8 * (ndirs < 3 ? ndirs : 3))
		return PeStatus::malformed;
	if (ndirs > 2) {
		if ((st = get(s, opt + fixed + 2 * 8, b, 4)) != PeStatus::ok)
			return st;
		rsrc = rd32(b);
	}
	u64 table = opt + optsize;
	if (table > s.size || nsec * 40 > s.size - table)
		return PeStatus::malformed;
	if (!rsrc)
		return PeStatus::noVersion;

	// Type 16, ID 1, first language: three fixed steps, each to a directory
	// after the entries that name it.
	Section sec;
	if ((st = findSection(s, table, nsec, rsrc, 16, &sec)) != PeStatus::ok)
		return st;
	u64 dir = 0, count, next;
	static const u64 ids[] = {16, 1};
	for (u64 id : ids) {
		if ((st = readDir(s, sec, rsrc + dir, id, &count, &next)) != PeStatus::ok)
			return st;
		if (!(next & 0x80000000) || (next &= 0x7fffffff) < dir + 16 + count * 8)
			return PeStatus::malformed;
		dir = next;
	}
	if ((st = readDir(s, sec, rsrc + dir, 0, &count, &next)) != PeStatus::ok)
		return st;
	if (next & 0x80000000 || next + 16 > sec.len - (rsrc - sec.va))
		return PeStatus::malformed;
	if ((st = get(s, sec.raw + (rsrc - sec.va) + next, b, 8)) != PeStatus::ok)
		return st;

	// The data, usually in the same section as the tree.
	u64 rva = rd32(b), size = rd32(b + 4);
	if (rva < sec.va || rva - sec.va > sec.len || size > sec.len - (rva - sec.va))
		if ((st = findSection(s, table, nsec, rva, size, &sec)) != PeStatus::ok)
			return st;
	if (size < 92)
		return PeStatus::malformed;
	if ((st = get(s, sec.raw + (rva - sec.va), b, 92)) != PeStatus::ok)
		return st;
	static const char key[] = "V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0\0";
	if (rd16(b) > size || rd16(b) < 92 || rd16(b + 2) < 52 || std::memcmp(b + 6, key, 32) != 0 ||
	    rd32(b + 40) != 0xfeef04bd)
		return PeStatus::malformed;
	// dwFileVersionMS at 48 and LS at 52, each a little-endian high:low pair.
	static const int at[] = {50, 48, 54, 52};
	for (int i = 0; i < 4; i++)
		part[i] = static_cast<std::uint16_t>(rd16(b + at[i]));
	return PeStatus::ok;
}

PeVersion answer(const Source &s)
{
	PeVersion v = {PeStatus::ok, {0, 0, 0, 0}};
	v.status = walk(s, v.part);
	if (v.status != PeStatus::ok)
		std::memset(v.part, 0, sizeof v.part);
	return v;
}

bool memRead(void *ctx, u64 off, void *buf, std::size_t n)
{
	std::memcpy(buf, static_cast<const unsigned char *>(ctx) + off, n);
	return true;
}

#ifdef _WIN32
bool fileRead(void *ctx, u64 off, void *buf, std::size_t n)
{
	auto *p = static_cast<unsigned char *>(buf);
	while (n) {
		OVERLAPPED o = {};
		o.Offset = static_cast<DWORD>(off);
		o.OffsetHigh = static_cast<DWORD>(off >> 32);
		DWORD got = 0;
		if (!ReadFile(ctx, p, static_cast<DWORD>(n), &got, &o) || !got)
			return false;
		p += got, off += got, n -= got;
	}
	return true;
}
#else
bool fileRead(void *ctx, u64 off, void *buf, std::size_t n)
{
	int fd = *static_cast<int *>(ctx);
	auto *p = static_cast<unsigned char *>(buf);
	while (n) {
		ssize_t got = pread(fd, p, n, static_cast<off_t>(off));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false;
		p += got, off += static_cast<u64>(got), n -= static_cast<std::size_t>(got);
	}
	return true;
}
#endif

} // namespace

PeVersion readPeVersion(const unsigned char *data, std::size_t size) noexcept
{
	return answer({size, memRead, const_cast<unsigned char *>(data)});
}

#ifdef _WIN32
PeVersion readPeFileVersion(const char *path) noexcept
{
	PeVersion v = {PeStatus::unreadable, {0, 0, 0, 0}};
	int n = path ? MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0) : 0;
	auto *w = n > 0 ? static_cast<wchar_t *>(std::malloc(static_cast<std::size_t>(n) * sizeof(wchar_t)))
		       : nullptr;
	if (!w || !MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, w, n)) {
		std::free(w);
		return v;
	}
	// Directories and devices are refused by name, before any open; the
	// handle then shows what was opened.
	DWORD a = GetFileAttributesW(w);
	HANDLE h = INVALID_HANDLE_VALUE;
	if (a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
		h = CreateFileW(w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
				nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	std::free(w);
	BY_HANDLE_FILE_INFORMATION i;
	if (h == INVALID_HANDLE_VALUE)
		return v;
	if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &i) &&
	    !(i.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
		v = answer({static_cast<u64>(i.nFileSizeHigh) << 32 | i.nFileSizeLow, fileRead, h});
	CloseHandle(h);
	return v;
}
#else
PeVersion readPeFileVersion(const char *path) noexcept
{
	PeVersion v = {PeStatus::unreadable, {0, 0, 0, 0}};
	struct stat named, opened;
	if (!path || stat(path, &named) != 0 || !S_ISREG(named.st_mode))
		return v;
	// O_NONBLOCK: should the path have become a FIFO since, opening it does
	// not wait for a writer, and the check below refuses it unread.
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return v;
	if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev &&
	    opened.st_ino == named.st_ino)
		v = answer({static_cast<u64>(opened.st_size), fileRead, &fd});
	close(fd);
	return v;
}
#endif

} // namespace kestrom
