// --check: an installed product compared with the catalogue, file by file,
// by the version that each file's own version resource carries.
#ifndef KESTROM_TOOLS_CHECK_HPP
#define KESTROM_TOOLS_CHECK_HPP

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrom {

// In the order that reports count them.
enum class CheckStatus { ok, older, newer, missing, noversion, notpe, malformed, unreadable, ambiguous };
inline constexpr std::size_t checkStatusCount = 9;
const char *statusName(CheckStatus s);

using FileVersion = std::array<std::uint16_t, 4>;

// Four decimal numbers of at most 65535 joined by dots, and nothing else.
bool parseVersion(const std::string &text, FileVersion &out);
std::string versionText(const FileVersion &v);

struct CheckRow {
	std::string file;     // the catalogue's name
	std::string expected; // the catalogue's version
	std::string found;    // the file's version, empty when none was read
	std::string path;     // the file that was read, empty when none was found
	CheckStatus status;
};

// The entries of a directory, to look names up in.
class Directory {
public:
	// Lists dir (UTF-8).  On failure error() says why, without the path.
	explicit Directory(const std::string &dir);
	const std::string &error() const { return error_; }

	// Finds the file for a catalogue name: the entry of that exact name, or
	// else the one entry equal to it ignoring ASCII letter case (a tree copied
	// from Windows keeps whatever case its installer wrote).  Reads its
	// version and compares it with expected.
	CheckRow check(const std::string &file, const std::string &expected,
		       const FileVersion &want) const;

private:
	std::string dir_;
	std::vector<std::string> entries_;
	std::string error_;
};

} // namespace kestrom

#endif
