/*
 * Looks up catalogue names in one directory and grades each file found there by its version
 * resource. The constructor reads the entry names once, so later checks match against that
 * snapshot, while the version is read from disk at each check. A listing failure is kept as text
 * in the object, and a caller has to look at it first, since a name absent from an incomplete list
 * is reported as missing. The wanted version arrives already parsed, and its original text is only
 * carried into the row.
 */
#include "check.hpp"

#include <cerrno>
#include <cstring>

#include "pe_version.hpp"
#include "text.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace kestrom {

const char *statusName(CheckStatus s)
{
	// Indexed by the enum's value, so the order must follow CheckStatus; a name left out would
	// still compile and leave a null pointer at the end.
	static const char *const names[checkStatusCount] = {
		"ok", "older", "newer", "missing", "noversion", "notpe", "malformed", "unreadable",
		"ambiguous"};
	return names[static_cast<std::size_t>(s)];
}

bool parseVersion(const std::string &text, FileVersion &out)
{
	std::size_t i = 0;
	for (std::size_t k = 0; k < out.size(); k++) {
		if (k && (i >= text.size() || text[i++] != '.'))
			return false;
		std::uint32_t n = 0;
		std::size_t start = i;
		// Six digits at most keep n below 1000000, so it cannot overflow before the range test. A
		// seventh digit stays unread and fails the test for a dot or for the end. Leading zeros
		// count: "000001" is 1, "0000001" is refused.
		for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 6; i++)
			n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
		if (i == start || n > 0xFFFF)
			return false;
		// Parts are stored as they are read, so out may be half changed when the result is false.
		out[k] = static_cast<std::uint16_t>(n);
	}
	return i == text.size();
}

std::string versionText(const FileVersion &v)
{
	return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
	       std::to_string(v[3]);
}

namespace {

bool sameIgnoringCase(const std::string &a, const std::string &b)
{
	auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
	if (a.size() != b.size())
		return false;
	for (std::size_t i = 0; i < a.size(); i++)
		if (lower(a[i]) != lower(b[i]))
			return false;
	return true;
}

#ifdef _WIN32
const char separator = '\\';

// Listing, not opening by name: Windows opens names ignoring case, which
// would hide two entries that differ only in case.
std::string list(const std::string &dir, std::vector<std::string> &out)
{
	std::wstring pattern = toWide(dir);
	if (pattern.empty())
		return "the path is empty";
	DWORD a = GetFileAttributesW(pattern.c_str());
	if (a == INVALID_FILE_ATTRIBUTES)
		return "no such directory";
	if (!(a & FILE_ATTRIBUTE_DIRECTORY))
		return "not a directory";
	if (pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':')
		pattern += L'\\';
	pattern += L'*';
	WIN32_FIND_DATAW f;
	HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &f, FindExSearchNameMatch,
				    nullptr, 0);
	// The root of an empty drive has no "." entry to match, so finding nothing there is an empty
	// listing, not an error.
	if (h == INVALID_HANDLE_VALUE)
		return GetLastError() == ERROR_FILE_NOT_FOUND ? "" : "cannot list the directory";
	do
		out.push_back(toUtf8(f.cFileName));
	while (FindNextFileW(h, &f));
	DWORD e = GetLastError();
	FindClose(h);
	return e == ERROR_NO_MORE_FILES ? "" : "cannot list the directory";
}
#else
const char separator = '/';

std::string list(const std::string &dir, std::vector<std::string> &out)
{
	struct stat st;
	if (stat(dir.c_str(), &st) != 0)
		return std::strerror(errno);
	if (!S_ISDIR(st.st_mode))
		return std::strerror(ENOTDIR);
	DIR *d = opendir(dir.c_str());
	if (!d)
		return std::strerror(errno);
	// readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
	// them apart. It is saved before closedir can change it.
	errno = 0;
	while (const dirent *e = readdir(d))
		out.emplace_back(e->d_name);
	int e = errno;
	closedir(d);
	return e ? std::strerror(e) : "";
}
#endif

} // namespace

Directory::Directory(const std::string &dir) : dir_(dir)
{
	error_ = list(dir, entries_);
	// "Z:" on Windows is the current directory of drive Z, not its root.
	if (!dir_.empty() && dir_.back() != separator && dir_.back() != '/' &&
	    !(separator == '\\' && dir_.back() == ':'))
		dir_ += separator;
}

CheckRow Directory::check(const std::string &file, const std::string &expected,
			  const FileVersion &want) const
{
	CheckRow row{file, expected, "", "", CheckStatus::missing};
	const std::string *entry = nullptr;
	int folded = 0;
	for (const auto &e : entries_) {
		if (e == file) {
			entry = &e;
			folded = 1;
			break;
		}
		// Counts every match but keeps the first. For "a.dll", the entries "A.dll" and "a.DLL"
		// give 2, hence ambiguous, unless an exact "a.dll" turns up and resets the count to 1.
		if (sameIgnoringCase(e, file) && !folded++)
			entry = &e;
	}
	if (folded > 1) {
		row.status = CheckStatus::ambiguous;
		return row;
	}
	if (!entry)
		return row;
	row.path = dir_ + *entry;
	PeVersion v = readPeFileVersion(row.path.c_str());
	switch (v.status) {
	case PeStatus::ok: {
		FileVersion got{v.part[0], v.part[1], v.part[2], v.part[3]};
		row.found = versionText(got);
		row.status = got == want ? CheckStatus::ok
			     : got < want ? CheckStatus::older
					  : CheckStatus::newer;
		break;
	}
	case PeStatus::noVersion:
		row.status = CheckStatus::noversion;
		break;
	case PeStatus::notPe:
		row.status = CheckStatus::notpe;
		break;
	case PeStatus::malformed:
		row.status = CheckStatus::malformed;
		break;
	case PeStatus::unreadable:
		row.status = CheckStatus::unreadable;
		break;
	}
	return row;
}

} // namespace kestrom
