// SPDX-License-Identifier: MIT
#include "library.hpp"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "pe_version.hpp"

namespace kestrom {

namespace {

// The catalogue is compiled in; a count beyond this is not a catalogue.
constexpr int maxCount = 65536;

// The dotted numbers after the last ".so." of a file name, or "" when what
// follows it is not one or more numbers joined by single dots.
std::string sonameVersion(const std::string &name)
{
	std::size_t at = name.rfind(".so.");
	if (at == std::string::npos)
		return "";
	std::string v = name.substr(at + 4);
	bool digit = false; // whether the character before is a digit
	for (char c : v) {
		if (c == '.' ? !digit : c < '0' || c > '9')
			return "";
		digit = c != '.';
	}
	return digit ? v : "";
}

// The name of the file that path leads to, symbolic links followed; "" when
// it cannot be resolved.
std::string resolvedName(const std::string &path)
{
	namespace fs = std::filesystem;
	std::error_code e;
	fs::path real = fs::canonical(fs::path(std::u8string(path.begin(), path.end())), e);
	if (e)
		return "";
	std::u8string name = real.filename().u8string();
	return std::string(name.begin(), name.end());
}

} // namespace

Error Catalogue::open(const std::string &path)
{
	if (Error e = library_.load(path))
		return e;
	static const char *const exports[] = {"getCertFileCount", "getCertFiles", "getFileVersion"};
	void *f[3];
	for (int i = 0; i < 3; i++)
		if (!(f[i] = library_.symbol(exports[i])))
			return std::string("missing export ") + exports[i];
	count_ = reinterpret_cast<GetCertFileCountFn>(f[0]);
	files_ = reinterpret_cast<GetCertFilesFn>(f[1]);
	version_ = reinterpret_cast<GetFileVersionFn>(f[2]);
	return {};
}

Error Catalogue::names(std::vector<std::string> &out)
{
	int n = count_();
	if (n < 0 || n > maxCount)
		return "getCertFileCount returned " + std::to_string(n);
	out.clear();
	if (n == 0) // an empty catalogue; getCertFiles would be given no array
		return {};
	// One byte more than the library may write, filled with a byte that is
	// not a terminator, so that a name left unterminated shows.
	std::vector<std::vector<char>> bufs(static_cast<std::size_t>(n),
					    std::vector<char>(KESTROM_NAME_BUFFER_SIZE + 1, '\x7f'));
	std::vector<char *> ptrs;
	for (auto &b : bufs)
		ptrs.push_back(b.data());
	int r = files_(ptrs.data());
	if (r != n)
		return "getCertFiles returned " + std::to_string(r) + " for " + std::to_string(n) +
		       (n == 1 ? " file" : " files");
	for (const auto &b : bufs) {
		const void *end = std::memchr(b.data(), '\0', KESTROM_NAME_BUFFER_SIZE);
		if (!end)
			return "getCertFiles wrote a name not terminated within " +
			       std::to_string(KESTROM_NAME_BUFFER_SIZE) + " bytes";
		out.emplace_back(b.data(), static_cast<const char *>(end));
	}
	return {};
}

Error Catalogue::version(const std::string &name, std::string &out)
{
	const char *v = version_(name.c_str());
	if (!v)
		return "getFileVersion returned NULL";
	// Copied at once: the next look-up overwrites it.
	const void *end = std::memchr(v, '\0', KESTROM_VERSION_BUFFER_SIZE);
	if (!end)
		return "getFileVersion returned text not terminated within " +
		       std::to_string(KESTROM_VERSION_BUFFER_SIZE) + " bytes";
	out.assign(v, static_cast<const char *>(end));
	return {};
}

Error Catalogue::lookUp(const std::vector<std::string> &names, std::vector<Entry> &out)
{
	std::vector<std::string> all;
	if (names.empty())
		if (Error e = this->names(all))
			return e;
	out.clear();
	for (const auto &name : names.empty() ? all : names) {
		Entry entry{name, ""};
		if (Error e = version(name, entry.version))
			return e;
		out.push_back(std::move(entry));
	}
	return {};
}

Error installedLibrary(std::string &out)
{
	std::string dir;
	if (Error e = os::ownDirectory(dir))
		return "cannot find this tool's own path: " + e.why();
	out = dir + KESTROM_LIBRARY_FROM_TOOL;
	return {};
}

LibraryVersion libraryVersion(const std::string &path)
{
	LibraryVersion out;
	os::File file;
	if (os::openFile(path, file))
		return out;
	PeVersion v = readPeVersion(file);
	if (v.status == PeStatus::ok) {
		out.from = VersionSource::resource;
		out.version = std::to_string(v.part[0]) + "." + std::to_string(v.part[1]) + "." +
			      std::to_string(v.part[2]) + "." + std::to_string(v.part[3]);
	} else if (v.status == PeStatus::notPe) {
		out.version = sonameVersion(resolvedName(path));
		if (!out.version.empty())
			out.from = VersionSource::fileName;
	}
	return out;
}

} // namespace kestrom
