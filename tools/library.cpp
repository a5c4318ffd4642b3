#include "library.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "text.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrom {

namespace {

const char *const exportNames[] = {"getCertFileCount", "getCertFiles", "getFileVersion"};

// The catalogue is compiled in; a count beyond this is not a catalogue.
constexpr int maxCount = 65536;

#ifdef _WIN32
std::string systemMessage(DWORD code)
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

// The path made full, so that the loader takes this file and searches
// nowhere; empty when it names a device (\\.\NUL, CON) or cannot be made full.
std::wstring fullPath(const std::wstring &path)
{
	DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
	if (n == 0)
		return L"";
	std::wstring buf(n, L'\0');
	n = GetFullPathNameW(path.c_str(), n, buf.data(), nullptr);
	if (n == 0 || n >= buf.size())
		return L"";
	buf.resize(n);
	return buf.rfind(L"\\\\.\\", 0) == 0 ? L"" : buf;
}

// A PE image is larger than its headers; a FIFO, which Wine lists as an
// empty ordinary file, is not, so it is refused before anything opens it.
constexpr ULONGLONG minimumImage = 512;

void *open(const std::string &path, std::string &error)
{
	std::wstring full = fullPath(toWide(path));
	WIN32_FILE_ATTRIBUTE_DATA a;
	if (full.empty()) {
		error = "not a regular file";
	} else if (!GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &a)) {
		error = systemMessage(GetLastError());
	} else if (a.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
		error = "not a regular file";
	} else if ((ULONGLONG{a.nFileSizeHigh} << 32 | a.nFileSizeLow) < minimumImage) {
		error = "too short to be a library";
	} else if (HMODULE h = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
		return h;
	} else {
		error = systemMessage(GetLastError());
	}
	return nullptr;
}

void *symbol(void *h, const char *name)
{
	return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(h), name));
}

std::string ownPath(std::string &error)
{
	std::wstring buf(MAX_PATH, L'\0');
	for (;;) {
		DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
		if (n == 0) {
			error = "cannot find this tool's own path: " + systemMessage(GetLastError());
			return "";
		}
		if (n < buf.size())
			return toUtf8(buf.substr(0, n).c_str());
		buf.resize(buf.size() * 2);
	}
}

const char *const separators = "\\/";
#else
void *open(const std::string &path, std::string &error)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		error = std::strerror(errno);
		return nullptr;
	}
	if (!S_ISREG(st.st_mode)) {
		error = "not a regular file";
		return nullptr;
	}
	// A name without a slash would send the loader searching.
	std::string file = path.find('/') == std::string::npos ? "./" + path : path;
	if (void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
		return h;
	// The loader's message starts with the path; the caller names it once.
	error = dlerror();
	if (error.rfind(file + ": ", 0) == 0)
		error.erase(0, file.size() + 2);
	return nullptr;
}

void *symbol(void *h, const char *name)
{
	return dlsym(h, name);
}

std::string ownPath(std::string &error)
{
	std::string buf(256, '\0');
	for (;;) {
		ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
		if (n < 0) {
			error = std::string("cannot find this tool's own path: /proc/self/exe: ") +
				std::strerror(errno);
			return "";
		}
		if (static_cast<std::size_t>(n) < buf.size()) {
			buf.resize(static_cast<std::size_t>(n));
			if (buf.empty() || buf[0] != '/') {
				error = "cannot find this tool's own path: /proc/self/exe is not absolute";
				return "";
			}
			// Run through the dynamic loader by hand, the executable is the
			// loader, and the library beside it would be a guess.
			auto *fn = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
			char *real = fn ? realpath(fn, nullptr) : nullptr;
			bool same = real && buf == real;
			std::free(real);
			if (!same) {
				error = "cannot find this tool's own path: /proc/self/exe is " +
					quoted(buf) + ", not the program that was run";
				return "";
			}
			return buf;
		}
		buf.resize(buf.size() * 2);
	}
}

const char *const separators = "/";
#endif

} // namespace

Library::Library(const std::string &path)
{
	void *h = open(path, error_);
	if (!h)
		return;
	void *f[3];
	for (int i = 0; i < 3; i++)
		if (!(f[i] = symbol(h, exportNames[i]))) {
			error_ = std::string("missing export ") + exportNames[i];
			return;
		}
	count_ = reinterpret_cast<GetCertFileCountFn>(f[0]);
	files_ = reinterpret_cast<GetCertFilesFn>(f[1]);
	version_ = reinterpret_cast<GetFileVersionFn>(f[2]);
}

bool Library::names(std::vector<std::string> &out)
{
	int n = count_();
	if (n < 0 || n > maxCount) {
		error_ = "getCertFileCount returned " + std::to_string(n);
		return false;
	}
	out.clear();
	if (n == 0) // an empty catalogue; getCertFiles would be given no array
		return true;
	// One byte more than the library may write, filled with a byte that is
	// not a terminator, so that a name left unterminated shows.
	std::vector<std::vector<char>> bufs(static_cast<std::size_t>(n),
					    std::vector<char>(KESTROM_NAME_BUFFER_SIZE + 1, '\x7f'));
	std::vector<char *> ptrs;
	for (auto &b : bufs)
		ptrs.push_back(b.data());
	int r = files_(ptrs.data());
	if (r != n) {
		error_ = "getCertFiles returned " + std::to_string(r) + " for " + std::to_string(n) +
			 " files";
		return false;
	}
	for (const auto &b : bufs) {
		const void *end = std::memchr(b.data(), '\0', KESTROM_NAME_BUFFER_SIZE);
		if (!end) {
			error_ = "getCertFiles wrote a name not terminated within " +
				 std::to_string(KESTROM_NAME_BUFFER_SIZE) + " bytes";
			return false;
		}
		out.emplace_back(b.data(), static_cast<const char *>(end));
	}
	return true;
}

bool Library::version(const std::string &name, std::string &out)
{
	const char *v = version_(name.c_str());
	if (!v) {
		error_ = "getFileVersion returned NULL";
		return false;
	}
	// Copied at once: the next look-up overwrites it.
	const void *end = std::memchr(v, '\0', KESTROM_VERSION_BUFFER_SIZE);
	if (!end) {
		error_ = "getFileVersion returned text not terminated within " +
			 std::to_string(KESTROM_VERSION_BUFFER_SIZE) + " bytes";
		return false;
	}
	out.assign(v, static_cast<const char *>(end));
	return true;
}

std::string installedLibrary(std::string &error)
{
	std::string self = ownPath(error);
	if (self.empty())
		return "";
	std::size_t cut = self.find_last_of(separators);
	if (cut == std::string::npos) {
		error = "cannot find this tool's own path: " + quoted(self) + " has no directory";
		return "";
	}
	return self.substr(0, cut + 1) + KESTROM_LIBRARY_FROM_TOOL;
}

} // namespace kestrom
