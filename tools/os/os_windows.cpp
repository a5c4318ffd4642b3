// SPDX-License-Identifier: MIT
// The tool's OS layer on Windows: wide-character calls throughout, paths in
// the \\?\ form that lifts the MAX_PATH limit, and, for a 32-bit tool on
// 64-bit Windows, the file system seen as it is rather than redirected.
#include "os.hpp"
#include "os_windows.hpp"

#include <cerrno>
#include <cstring>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kestrom::os {

std::wstring toWide(const std::string &s)
{
	int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.c_str(), -1, nullptr, 0);
	if (n <= 0)
		return L"";
	std::wstring out(static_cast<std::size_t>(n), L'\0');
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.c_str(), -1, out.data(), n);
	out.pop_back();
	return out;
}

std::string toUtf8(const wchar_t *s)
{
	int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
	if (n <= 0)
		return "";
	std::string out(static_cast<std::size_t>(n), '\0');
	WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
	out.pop_back();
	return out;
}

namespace {

std::string message(DWORD code)
{
	wchar_t *text = nullptr;
	DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
					 FORMAT_MESSAGE_IGNORE_INSERTS,
				 nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
	std::string s = n ? toUtf8(text) : "error " + std::to_string(code);
	LocalFree(text);
	// Some messages name the file with an insert, "%1", that is not filled.
	for (std::size_t at; (at = s.find("%1")) != std::string::npos;)
		s.replace(at, 2, "the file");
	while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
		s.pop_back();
	return s;
}

std::string lastError() { return message(GetLastError()); }

bool startsWith(const std::wstring &s, const wchar_t *prefix)
{
	return s.rfind(prefix, 0) == 0;
}

// path made absolute; "" when it names a device (\\.\NUL, CON) or cannot be
// made absolute.  "Z:" is the current directory of drive Z, as everywhere
// on Windows.
std::wstring absolute(const std::string &path)
{
	std::wstring w = toWide(path);
	if (w.empty())
		return L"";
	DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
	if (n == 0)
		return L"";
	std::wstring full(n, L'\0');
	n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
	if (n == 0 || n >= full.size())
		return L"";
	full.resize(n);
	return startsWith(full, L"\\\\.\\") || startsWith(full, L"\\\\?\\GLOBALROOT") ? L"" : full;
}

// An absolute path in the form that no MAX_PATH limit applies to:
// C:\dir as \\?\C:\dir, \\server\share\dir as \\?\UNC\server\share\dir.
std::wstring unlimited(const std::wstring &full)
{
	if (full.empty() || startsWith(full, L"\\\\?\\"))
		return full;
	if (startsWith(full, L"\\\\"))
		return L"\\\\?\\UNC\\" + full.substr(2);
	return L"\\\\?\\" + full;
}

// Redirection of System32 to SysWOW64 turned off on this thread while it
// lives: a 32-bit tool on 64-bit Windows then lists and reads the files a
// user names, as a 64-bit one does.  Elsewhere the call fails and nothing
// changes.  Never held while a library is loaded, which must come from
// where the system would take it.
class Unredirected {
public:
	Unredirected() : off_(Wow64DisableWow64FsRedirection(&old_)) {}
	~Unredirected()
	{
		if (off_)
			Wow64RevertWow64FsRedirection(old_);
	}
	Unredirected(const Unredirected &) = delete;
	Unredirected &operator=(const Unredirected &) = delete;

private:
	PVOID old_ = nullptr;
	BOOL off_;
};

// The times that show a change: LastWriteTime, and ChangeTime, which also
// moves when the attributes or the size change; false when they cannot be
// read.
bool times(HANDLE h, std::int64_t &modified, std::int64_t &changed)
{
	FILE_BASIC_INFO b;
	if (!GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b))
		return false;
	modified = b.LastWriteTime.QuadPart;
	changed = b.ChangeTime.QuadPart;
	return true;
}

} // namespace

struct Opener {
	// path (absolute, \\?\ form) refused by its attributes when it is a
	// directory or a device, before anything opens it; then the handle shows
	// what was opened.  Shared for reading, writing and deletion, so that a
	// file another program holds open reads as any other; withoutWriters,
	// for reading alone, so that until it is closed no program can change
	// the file or put another in its place (by renaming or deleting it).
	static Error open(const std::wstring &path, File &out, Sharing sharing)
	{
		Unredirected unredirected;
		DWORD a = GetFileAttributesW(path.c_str());
		if (a == INVALID_FILE_ATTRIBUTES)
			return lastError();
		if (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
			return "not a regular file";
		DWORD share = FILE_SHARE_READ;
		if (sharing == Sharing::withWriters)
			share |= FILE_SHARE_WRITE | FILE_SHARE_DELETE;
		HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
				       FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h == INVALID_HANDLE_VALUE)
			return sharing == Sharing::withoutWriters && GetLastError() == ERROR_SHARING_VIOLATION
				       ? "in use"
				       : lastError();
		File f;
		f.handle_ = reinterpret_cast<std::intptr_t>(h);
		BY_HANDLE_FILE_INFORMATION i;
		if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &i) ||
		    (i.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
			return "not a regular file";
		if (!times(h, f.modified_, f.changed_))
			return lastError();
		f.size_ = static_cast<std::uint64_t>(i.nFileSizeHigh) << 32 | i.nFileSizeLow;
		out = std::move(f);
		return {};
	}

	static void *handle(const File &f) { return reinterpret_cast<HANDLE>(f.handle_); }
};

void *nativeHandle(const File &file)
{
	return Opener::handle(file);
}

File::~File()
{
	if (handle_ != -1)
		CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool File::readAt(std::uint64_t off, void *buf, std::size_t n) const
{
	auto *p = static_cast<unsigned char *>(buf);
	while (n) {
		// Past the signed range an offset is an instruction to the system
		// (-2: wherever the file pointer is), never a place in the file.
		if (static_cast<LONGLONG>(off) < 0)
			return false;
		OVERLAPPED o = {};
		o.Offset = static_cast<DWORD>(off);
		o.OffsetHigh = static_cast<DWORD>(off >> 32);
		DWORD got = 0, want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
		if (!ReadFile(reinterpret_cast<HANDLE>(handle_), p, want, &got, &o) || !got)
			return false;
		p += got, off += got, n -= got;
	}
	return true;
}

Error File::unchanged() const
{
	HANDLE h = reinterpret_cast<HANDLE>(handle_);
	LARGE_INTEGER size;
	std::int64_t modified, changed;
	if (!GetFileSizeEx(h, &size) || !times(h, modified, changed))
		return lastError();
	if (static_cast<std::uint64_t>(size.QuadPart) != size_ || modified != modified_ ||
	    changed != changed_)
		return "changed while it was read";
	return {};
}

Error openFile(const std::string &path, File &out, Sharing sharing)
{
	std::wstring full = unlimited(absolute(path));
	if (full.empty())
		return "not a regular file";
	return Opener::open(full, out, sharing);
}

Directory::~Directory()
{
	if (handle_ != -1)
		CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error Directory::open(const std::string &path)
{
	Unredirected unredirected;
	std::wstring full = unlimited(absolute(path));
	if (full.empty())
		return "not a directory";
	DWORD a = GetFileAttributesW(full.c_str());
	if (a == INVALID_FILE_ATTRIBUTES)
		return "no such directory";
	if (!(a & FILE_ATTRIBUTE_DIRECTORY))
		return "not a directory";
	// Held open without sharing deletion, the directory cannot be renamed
	// or replaced while it is read; should another program hold it in a
	// way that forbids that, it is held as any reader holds it.
	HANDLE h = INVALID_HANDLE_VALUE;
	for (DWORD share : {FILE_SHARE_READ | FILE_SHARE_WRITE,
			    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE})
		if ((h = CreateFileW(full.c_str(), FILE_LIST_DIRECTORY, share, nullptr, OPEN_EXISTING,
				     FILE_FLAG_BACKUP_SEMANTICS, nullptr)) != INVALID_HANDLE_VALUE ||
		    GetLastError() != ERROR_SHARING_VIOLATION)
			break;
	if (h == INVALID_HANDLE_VALUE)
		return lastError();
	Directory d;
	d.handle_ = reinterpret_cast<std::intptr_t>(h);
	d.path_ = path;
	d.full_ = toUtf8(full.c_str());
	*this = std::move(d);
	return {};
}

// Listing, not opening by name: Windows opens names ignoring case, which
// would hide two entries that differ only in case.
Error Directory::list(const std::function<void(const std::string &)> &each) const
{
	Unredirected unredirected;
	std::wstring pattern = toWide(full_);
	if (pattern.back() != L'\\')
		pattern += L'\\';
	pattern += L'*';
	WIN32_FIND_DATAW f;
	HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &f, FindExSearchNameMatch,
				    nullptr, 0);
	if (h == INVALID_HANDLE_VALUE)
		return GetLastError() == ERROR_FILE_NOT_FOUND ? Error() : Error(lastError());
	do {
		std::string name = toUtf8(f.cFileName);
		if (name != "." && name != "..")
			each(name);
	} while (FindNextFileW(h, &f));
	DWORD e = GetLastError();
	FindClose(h);
	return e == ERROR_NO_MORE_FILES ? Error() : Error(message(e));
}

Error Directory::openFile(const std::string &name, File &out, Sharing sharing) const
{
	std::wstring path = toWide(full_);
	if (path.back() != L'\\')
		path += L'\\';
	return Opener::open(path + toWide(name), out, sharing);
}

std::string Directory::pathOf(const std::string &name) const
{
	// "Z:" on Windows is the current directory of drive Z, not its root.
	char last = path_.back();
	return path_ + (last == '\\' || last == '/' || last == ':' ? "" : "\\") + name;
}

// A PE image is larger than its headers; a FIFO, which Wine lists as an
// empty ordinary file, is not, so it is refused before anything opens it.
constexpr ULONGLONG minimumImage = 512;

Error Library::load(const std::string &path)
{
	std::wstring full = absolute(path);
	WIN32_FILE_ATTRIBUTE_DATA a;
	if (full.empty())
		return "not a regular file";
	if (!GetFileAttributesExW(unlimited(full).c_str(), GetFileExInfoStandard, &a))
		return lastError();
	if (a.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
		return "not a regular file";
	if ((ULONGLONG{a.nFileSizeHigh} << 32 | a.nFileSizeLow) < minimumImage)
		return "too short to be a library";
	// The loader adds ".dll" to a file name without an extension, and so
	// would load another file; a final dot tells it the name is whole.
	std::size_t base = full.find_last_of(L"\\/");
	if (full.find(L'.', base == std::wstring::npos ? 0 : base) == std::wstring::npos)
		full += L'.';
	// The loader takes paths of up to MAX_PATH as they are; longer ones only
	// in the \\?\ form.
	if (full.size() >= MAX_PATH)
		full = unlimited(full);
	HMODULE h = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
	if (!h)
		return lastError();
	handle_ = h;
	return {};
}

void *Library::symbol(const char *name) const
{
	return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

Error ownDirectory(std::string &out)
{
	std::wstring self(MAX_PATH, L'\0');
	for (;;) {
		DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
		if (n == 0)
			return lastError();
		if (n < self.size()) {
			self.resize(n);
			break;
		}
		self.resize(self.size() * 2);
	}
	std::size_t cut = self.find_last_of(L"\\/");
	if (cut == std::wstring::npos)
		return "the path " + toUtf8(self.c_str()) + " has no directory";
	out = toUtf8(self.substr(0, cut + 1).c_str());
	return {};
}

std::string writeFailure(int error)
{
	// The C library calls a pipe that its reader has closed an invalid
	// argument; the system knows better.
	DWORD e = GetLastError();
	if (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED)
		return "Broken pipe";
	return std::strerror(error);
}

namespace {

// text as UTF-16 for the console: each line ended as the C library ends it
// in a file, by "\r\n"; what is not UTF-8 becomes U+FFFD.
std::wstring consoleText(const std::string &text)
{
	int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
	std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
	if (n > 0)
		MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
	std::wstring out;
	for (wchar_t c : w) {
		if (c == L'\n')
			out += L'\r';
		out += c;
	}
	return out;
}

// w whole to the console h, in pieces that the console takes at once and
// that never part a surrogate pair.
bool writeConsole(HANDLE h, const std::wstring &w)
{
	constexpr std::size_t piece = 8192;
	for (std::size_t at = 0; at < w.size();) {
		std::size_t n = w.size() - at < piece ? w.size() - at : piece;
		if (n == piece && IS_HIGH_SURROGATE(w[at + n - 1]))
			n--;
		DWORD done = 0;
		if (!WriteConsoleW(h, w.data() + at, static_cast<DWORD>(n), &done, nullptr) || !done)
			return false;
		at += done;
	}
	return true;
}

} // namespace

bool writeText(std::FILE *stream, const std::string &text)
{
	// The system's own handle, not the C library's: a standard stream that
	// was closed at start has none, and is no console.
	HANDLE h = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
	DWORD mode;
	if (!h || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
		return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
	// What the stream holds goes first, so that the order stays.
	if (std::fflush(stream) != 0)
		return false;
	if (!writeConsole(h, consoleText(text))) {
		errno = EIO;
		return false;
	}
	return true;
}

bool asksForHelp(const std::string &arg)
{
	return arg == "/?";
}

bool isSystemOption(const std::string &arg)
{
	return arg.size() > 1 && arg[0] == '/' && arg.find_first_of("/\\", 1) == std::string::npos;
}

bool ownPathHidden()
{
	return false;
}

} // namespace kestrom::os
