// SPDX-License-Identifier: MIT
#include "check.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "pe_bytes.hpp"
#include "pe_format.hpp"
#include "pe_version.hpp"
#include "text.hpp"

namespace kestrom {

const char *statusName(CheckStatus s)
{
	static const char *const names[] = {
		"ok", "older", "newer", "missing", "noversion", "notpe", "malformed", "unreadable",
		"ambiguous"};
	static_assert(sizeof names / sizeof *names == checkStatusCount);
	return names[static_cast<std::size_t>(s)];
}

// On failure out may already hold the leading parts: "1.2.x.4" writes 1 and 2 before returning
// false.
bool parseVersion(const std::string &text, FileVersion &out)
{
	std::size_t i = 0;
	for (std::size_t k = 0; k < out.size(); k++) {
		if (k && (i >= text.size() || text[i++] != '.'))
			return false;
		std::uint32_t n = 0;
		std::size_t start = i;
		// Leading zeros count for nothing, as in the catalogue's own rules;
		// the value is bounded at each digit, so it cannot overflow.
		for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
			if ((n = n * 10 + static_cast<std::uint32_t>(text[i] - '0')) > 0xFFFF)
				return false;
		if (i == start)
			return false;
		out[k] = static_cast<std::uint16_t>(n);
	}
	// Rejects anything left after the fourth number, such as "1.2.3.4.5".
	return i == text.size();
}

std::string versionText(const FileVersion &v)
{
	return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
	       std::to_string(v[3]);
}

std::string machineName(std::uint16_t machine)
{
	switch (machine) {
	case pe::IMAGE_FILE_MACHINE_I386:
		return "x86";
	case pe::IMAGE_FILE_MACHINE_AMD64:
		return "x64";
	case pe::IMAGE_FILE_MACHINE_ARM64:
		return "arm64";
	case pe::IMAGE_FILE_MACHINE_ARM:
	case pe::IMAGE_FILE_MACHINE_ARMNT:
		return "arm";
	}
	char b[8];
	std::snprintf(b, sizeof b, "0x%04x", machine);
	return b;
}

bool CheckRow::passed(bool signatures) const
{
	return status == CheckStatus::ok &&
	       (!signatures || (signatureChecked && signature.status == SignatureStatus::signedImage));
}

bool CheckReport::passed() const
{
	// A report with no rows and no unknown names passes here; checkPassed in report.cpp adds the
	// demand for at least one row.
	for (const auto &r : rows)
		if (!r.passed(signatures))
			return false;
	return unknown.empty();
}

namespace {

// ASCII letters in lower case, so that names equal ignoring case are equal.
std::string folded(std::string s)
{
	for (char &c : s)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return s;
}

// The directory's entries that some name looked for matches ignoring case,
// by that folded name: a huge directory costs only the entries that matter.
using Candidates = std::unordered_map<std::string, std::vector<std::string>>;

CheckStatus statusOf(PeStatus s)
{
	switch (s) {
	case PeStatus::ok:
		return CheckStatus::ok;
	case PeStatus::noVersion:
		return CheckStatus::noVersion;
	case PeStatus::notPe:
		return CheckStatus::notPe;
	case PeStatus::malformed:
		return CheckStatus::malformed;
	case PeStatus::unreadable:
		break;
	}
	return CheckStatus::unreadable;
}

// The entry's file in dir, by its exact name or the one name equal to it
// ignoring case; nullptr, with row's status saying why, when there is none.
const std::string *findFile(const Candidates &candidates, const Entry &entry, CheckRow &row)
{
	auto it = candidates.find(folded(entry.file));
	if (it == candidates.end() || it->second.empty())
		return nullptr;
	for (const auto &n : it->second)
		if (n == entry.file)
			return &n;
	if (it->second.size() > 1) {
		// No one of them is the entry's file: the reason names them all,
		// in the same order on every run.
		std::vector<std::string> clash = it->second;
		std::sort(clash.begin(), clash.end());
		row.status = CheckStatus::ambiguous;
		row.reason = "several files match ignoring case:";
		for (std::size_t i = 0; i < clash.size(); i++)
			row.reason += (i ? ", " : " ") + quoted(clash[i]);
		return nullptr;
	}
	return &it->second.front();
}

// What the file's bytes say: its version, and with signatures its
// signature, both from the one read of image.
void readFile(const ImageBytes &image, const std::string &path, const FileVersion &want,
	      SignatureChecker *signatures, CheckRow &row)
{
	PeVersion v = readPeVersion(image);
	row.status = statusOf(v.status);
	row.reason = versionReason(v);
	bool pe = v.status != PeStatus::notPe && v.status != PeStatus::unreadable;
	if (pe && v.machine)
		row.machine = machineName(v.machine);
	row.languages = v.languages;
	if (signatures && pe) {
		row.signature = signatures->check(image, path);
		row.signatureChecked = true;
	}
	if (v.status == PeStatus::ok) {
		FileVersion got{v.part[0], v.part[1], v.part[2], v.part[3]};
		row.found = versionText(got);
		row.status = got == want ? CheckStatus::ok
			     : got < want ? CheckStatus::older
					  : CheckStatus::newer;
	}
}

CheckRow checkFile(const os::Directory &dir, const Candidates &candidates, const Entry &entry,
		   const FileVersion &want, SignatureChecker *signatures, bool hashes)
{
	CheckRow row;
	row.file = entry.file;
	row.expected = entry.version;
	const std::string *name = findFile(candidates, entry, row);
	if (!name)
		return row;
	row.path = dir.pathOf(*name);
	os::File file;
	Error e = dir.openFile(*name, file,
			       signatures ? os::Sharing::withoutWriters : os::Sharing::withWriters);
	if (!e) {
		ImageBytes image(file);
		if (hashes)
			image.hashWhole();
		readFile(image, row.path, want, signatures, row);
		Sha256::Digest digest;
		if (hashes && !image.wholeSha256(digest))
			e = "the file cannot be read";
		else if (hashes)
			row.sha256 = Sha256::hex(digest);
		if (!e)
			e = file.unchanged();
	}
	if (e) {
		// Nothing read from it is kept: it may be of no one state.
		CheckRow unreadable;
		unreadable.file = entry.file;
		unreadable.expected = entry.version;
		unreadable.path = row.path;
		unreadable.reason = e.why();
		unreadable.status = CheckStatus::unreadable;
		return unreadable;
	}
	return row;
}

} // namespace

Error checkProduct(const std::string &dir, const std::vector<Entry> &entries, CheckReport &out,
		   SignatureChecker *signatures, bool hashes)
{
	out.directory = dir;
	out.signatures = signatures != nullptr;
	std::vector<FileVersion> wanted(entries.size());
	Candidates candidates;
	for (std::size_t i = 0; i < entries.size(); i++) {
		const Entry &e = entries[i];
		if (e.version.empty())
			continue;
		if (!parseVersion(e.version, wanted[i]))
			return "the library's version of " + quoted(e.file) + ", " + quoted(e.version) +
			       ", is not four numbers of at most 65535";
		candidates.emplace(folded(e.file), std::vector<std::string>());
	}
	os::Directory d;
	Error e = d.open(dir);
	if (!e)
		e = d.list([&](const std::string &name) {
			auto it = candidates.find(folded(name));
			if (it != candidates.end())
				it->second.push_back(name);
		});
	if (e)
		return quoted(dir) + ": " + e.why();
	for (std::size_t i = 0; i < entries.size(); i++) {
		if (entries[i].version.empty())
			out.unknown.push_back(entries[i].file);
		else
			out.rows.push_back(checkFile(d, candidates, entries[i], wanted[i], signatures, hashes));
	}
	return {};
}

} // namespace kestrom
