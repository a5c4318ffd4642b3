// SPDX-License-Identifier: MIT
// --check: an installed product compared with the catalogue, file by file,
// by the version that each file's own version resource carries.
#ifndef KESTROM_TOOLS_CHECK_HPP
#define KESTROM_TOOLS_CHECK_HPP

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "library.hpp"
#include "os.hpp"
#include "signature.hpp"

namespace kestrom {

// In the order that reports count them.
enum class CheckStatus { ok, older, newer, missing, noVersion, notPe, malformed, unreadable, ambiguous };
inline constexpr std::size_t checkStatusCount = 9;
static_assert(checkStatusCount == static_cast<std::size_t>(CheckStatus::ambiguous) + 1);
const char *statusName(CheckStatus s);

using FileVersion = std::array<std::uint16_t, 4>;

// Four decimal numbers of at most 65535 joined by dots, and nothing else.
bool parseVersion(const std::string &text, FileVersion &out);
std::string versionText(const FileVersion &v);

// A PE file header's Machine as a user names it: x86, x64, arm64, arm, or
// the value in hex.
std::string machineName(std::uint16_t machine);

struct CheckRow {
	std::string file;     // the catalogue's name
	std::string expected; // the catalogue's version
	std::string found;    // the file's version, empty when none was read
	std::string path;     // the file that was read, empty when none was found
	std::string reason;   // why it is not a version, empty when there is none
	std::string machine;  // the image's machine ("x64"), empty when no image was read
	std::uint32_t languages = 0; // the version resource's languages, 0 when none was read
	CheckStatus status = CheckStatus::missing;
	// With --signatures, for a file read as a PE image: its signature.
	bool signatureChecked = false;
	Signature signature;
	// Whether the row is ok: its version, and with signatures checked, its
	// signature.
	bool passed(bool signatures) const;
};

struct CheckReport {
	std::string directory;            // as given
	bool signatures = false;          // whether signatures were checked
	std::vector<std::string> signers; // with signatures, the --signer values as given
	std::vector<CheckRow> rows;       // in the order of the entries checked
	std::vector<std::string> unknown; // names the catalogue does not list
	// Every row ok (and signed, with signatures checked), and every name
	// listed.
	bool passed() const;
};

// Finds each entry's file in dir: the entry of that exact name, or else the
// one entry equal to it ignoring ASCII letter case (a tree copied from
// Windows keeps whatever case its installer wrote).  Reads its version and
// compares it with the entry's, as four numbers.  An entry without a
// version is a name the catalogue does not list: it has no row.  Fails on a
// DIR that cannot be listed and on a catalogue version that is not four
// numbers; the message names what it is about.  With signatures, each file
// read as a PE image (any status but missing, notpe, unreadable and
// ambiguous) has its signature checked too, from the bytes that the version
// came from, and on Windows no other program may write, rename or delete
// the file meanwhile (one that has it open for writing makes it
// unreadable, "in use");
// without, nothing more is read.  A file whose size, modification or change
// time moved while it was read is unreadable, "changed while it was read",
// with neither version nor signature, which could come from two states of
// it.
Error checkProduct(const std::string &dir, const std::vector<Entry> &entries, CheckReport &out,
		   SignatureChecker *signatures = nullptr);

} // namespace kestrom

#endif
