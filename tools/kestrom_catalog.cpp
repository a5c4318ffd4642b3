// kestrom-catalog: loads a kestrom library at run time, as hosts do, and
// reports what it answers.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kestrom.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

const char *const tool = "kestrom-catalog";

const char *const usage =
	"usage: kestrom-catalog [--library PATH] [--json] [FILE...]\n"
	"Prints the component files that the kestrom library lists, with their\n"
	"versions, or the version that it records for each FILE.\n"
	"\n"
	"  --library PATH  load PATH, not the library installed with this tool\n"
	"  --json          print a JSON array of {\"file\": ..., \"version\": ...}\n"
	"  --help          print this help and exit\n"
	"  --version       print the version and exit\n"
	"\n"
	"Exit status: 0 when every FILE is in the catalogue, 1 when one is not,\n"
	"2 when the library cannot be used or the command line is wrong.\n";

struct Api {
	GetCertFileCountFn count;
	GetCertFilesFn files;
	GetFileVersionFn version;
};

struct Row {
	std::string file;
	std::string version; // empty: not in the catalogue
};

#ifdef _WIN32
const char separator = '\\';

std::string ownPath()
{
	std::vector<char> buf(MAX_PATH);
	for (;;) {
		DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
		if (n == 0)
			return "";
		if (n < buf.size())
			return std::string(buf.data(), n);
		buf.resize(buf.size() * 2);
	}
}

std::string systemMessage(DWORD code)
{
	char *text = nullptr;
	DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
					 FORMAT_MESSAGE_IGNORE_INSERTS,
				 nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
	std::string s = n ? std::string(text, n) : "error " + std::to_string(code);
	LocalFree(text);
	while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.'))
		s.pop_back();
	return s;
}

// A full path, so that the loader takes this file and searches nowhere.
std::string fullPath(const std::string &path)
{
	DWORD n = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
	if (n == 0)
		return path;
	std::vector<char> buf(n);
	n = GetFullPathNameA(path.c_str(), n, buf.data(), nullptr);
	return n ? std::string(buf.data(), n) : path;
}

std::string load(const std::string &path, Api &api)
{
	HMODULE h = LoadLibraryExA(fullPath(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
	if (!h)
		return systemMessage(GetLastError());
	const char *names[] = {"getCertFileCount", "getCertFiles", "getFileVersion"};
	FARPROC f[3];
	for (int i = 0; i < 3; i++)
		if (!(f[i] = GetProcAddress(h, names[i])))
			return std::string("missing export ") + names[i];
	api.count = reinterpret_cast<GetCertFileCountFn>(reinterpret_cast<void *>(f[0]));
	api.files = reinterpret_cast<GetCertFilesFn>(reinterpret_cast<void *>(f[1]));
	api.version = reinterpret_cast<GetFileVersionFn>(reinterpret_cast<void *>(f[2]));
	return "";
}
#else
const char separator = '/';

std::string ownPath()
{
	std::vector<char> buf(256);
	for (;;) {
		ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
		if (n < 0)
			return "";
		if (static_cast<std::size_t>(n) < buf.size())
			return std::string(buf.data(), static_cast<std::size_t>(n));
		buf.resize(buf.size() * 2);
	}
}

std::string load(const std::string &path, Api &api)
{
	// A name without a slash would send the loader searching.
	std::string file = path.find('/') == std::string::npos ? "./" + path : path;
	void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!h)
		return dlerror();
	const char *names[] = {"getCertFileCount", "getCertFiles", "getFileVersion"};
	void *f[3];
	for (int i = 0; i < 3; i++)
		if (!(f[i] = dlsym(h, names[i])))
			return std::string("missing export ") + names[i];
	api.count = reinterpret_cast<GetCertFileCountFn>(f[0]);
	api.files = reinterpret_cast<GetCertFilesFn>(f[1]);
	api.version = reinterpret_cast<GetFileVersionFn>(f[2]);
	return "";
}
#endif

// The library installed with this tool, found from the tool's own location.
std::string installedLibrary()
{
	std::string self = ownPath();
	std::size_t cut = self.find_last_of(separator == '/' ? "/" : "\\/");
	if (cut == std::string::npos)
		return KESTROM_LIBRARY_FROM_TOOL;
	return self.substr(0, cut + 1) + KESTROM_LIBRARY_FROM_TOOL;
}

// The catalogue's names, in its order.  Empty with *error set when the
// library's answers make no sense.
std::vector<std::string> listNames(const Api &api, std::string *error)
{
	int n = api.count();
	if (n < 0 || n > 65536) {
		*error = "implausible file count " + std::to_string(n);
		return {};
	}
	// One byte more than the library may write, so every name ends here.
	std::vector<std::vector<char>> bufs(static_cast<std::size_t>(n),
					    std::vector<char>(KESTROM_NAME_BUFFER_SIZE + 1, '\0'));
	std::vector<char *> ptrs;
	for (auto &b : bufs)
		ptrs.push_back(b.data());
	int r = api.files(ptrs.data());
	if (r != n) {
		*error = "getCertFiles returned " + std::to_string(r) + " for " +
			 std::to_string(n) + " files";
		return {};
	}
	std::vector<std::string> names;
	for (const auto &b : bufs)
		names.emplace_back(b.data(), strnlen(b.data(), KESTROM_NAME_BUFFER_SIZE));
	return names;
}

// JSON text of s: quotes, backslashes and control bytes escaped, valid UTF-8
// passed through, any other byte replaced by U+FFFD.
std::string jsonString(const std::string &s)
{
	std::string out = "\"";
	for (std::size_t i = 0; i < s.size();) {
		unsigned char c = static_cast<unsigned char>(s[i]);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
			i++;
		} else if (c < 0x20) {
			char esc[8];
			std::snprintf(esc, sizeof esc, "\\u%04x", c);
			out += esc;
			i++;
		} else if (c < 0x80) {
			out += static_cast<char>(c);
			i++;
		} else {
			std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
			bool ok = n && c < 0xF5 && i + n <= s.size();
			for (std::size_t k = 1; ok && k < n; k++)
				ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
			if (ok && n > 2) {
				unsigned char d = static_cast<unsigned char>(s[i + 1]);
				ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0) &&
				     !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
			}
			if (ok) {
				out.append(s, i, n);
				i += n;
			} else {
				out += "\\ufffd";
				i++;
			}
		}
	}
	return out + "\"";
}

void printJson(const std::vector<Row> &rows)
{
	std::printf("[");
	for (std::size_t i = 0; i < rows.size(); i++)
		std::printf("%s\n  {\"file\": %s, \"version\": %s}", i ? "," : "",
			    jsonString(rows[i].file).c_str(),
			    rows[i].version.empty() ? "null" : jsonString(rows[i].version).c_str());
	std::printf("%s]\n", rows.empty() ? "" : "\n");
}

void printTable(const std::vector<Row> &rows)
{
	int width = 4; // "FILE"
	for (const auto &r : rows)
		if (static_cast<int>(r.file.size()) > width)
			width = static_cast<int>(r.file.size());
	std::printf("%-*s  %s\n", width, "FILE", "VERSION");
	for (const auto &r : rows)
		std::printf("%-*s  %s\n", width, r.file.c_str(), r.version.c_str());
}

int usageError(const char *what, const char *arg)
{
	std::fprintf(stderr, "%s: %s: %s\n%s", tool, what, arg, usage);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::string library;
	bool json = false, optionsDone = false;
	std::vector<std::string> files;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (optionsDone || a == "-" || a.empty() || a[0] != '-') {
			files.push_back(a);
		} else if (a == "--") {
			optionsDone = true;
		} else if (a == "--json") {
			json = true;
		} else if (a == "--library" || a.rfind("--library=", 0) == 0) {
			library = a.size() > 9 ? a.substr(10) : ++i < argc ? argv[i] : "";
			if (library.empty())
				return usageError("option needs an argument", "--library");
		} else if (a == "--help") {
			std::fputs(usage, stdout);
			return std::fflush(stdout) ? 2 : 0;
		} else if (a == "--version") {
			std::printf("%s %s\n", tool, KESTROM_TOOL_VERSION);
			return std::fflush(stdout) ? 2 : 0;
		} else {
			return usageError("unknown option", argv[i]);
		}
	}
	if (library.empty())
		library = installedLibrary();

	Api api{};
	std::string error = load(library, api);
	std::vector<Row> rows;
	if (error.empty() && files.empty())
		for (auto &name : listNames(api, &error))
			rows.push_back({name, ""});
	if (!error.empty()) {
		std::fprintf(stderr, "%s: %s: %s\n", tool, library.c_str(), error.c_str());
		return 2;
	}
	for (const auto &f : files)
		rows.push_back({f, ""});

	// Each answer is copied at once: the next look-up overwrites it.
	int status = 0;
	for (auto &r : rows) {
		r.version = api.version(r.file.c_str());
		if (r.version.empty()) {
			std::fprintf(stderr, "%s: %s: not in the catalogue\n", tool, r.file.c_str());
			status = 1;
		}
	}

	if (json) {
		printJson(rows);
	} else if (files.empty()) {
		printTable(rows);
	} else {
		for (const auto &r : rows)
			if (!r.version.empty())
				std::printf("%s %s\n", r.file.c_str(), r.version.c_str());
	}
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "%s: cannot write the output\n", tool);
		return 2;
	}
	return status;
}
