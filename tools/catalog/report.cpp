// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "os.hpp"
#include "text.hpp"

namespace kestrom {

void Output::write(const std::string &text)
{
	if (!os::writeText(stdout, text) && error_.empty())
		error_ = os::writeFailure(errno ? errno : EIO);
}

Error Output::finish()
{
	if (std::fflush(stdout) != 0 && error_.empty())
		error_ = os::writeFailure(errno ? errno : EIO);
	if (std::ferror(stdout) && error_.empty())
		error_ = os::writeFailure(EIO);
	return error_;
}

namespace {

// The JSON forms' version: members are only ever added within it.
constexpr int formatVersion = 1;

std::string padded(const std::string &s, std::size_t width)
{
	return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

// A name or a version as a table or a line shows it: as it is when it is
// plain printable text, else quoted() so that nothing it holds can reach
// the terminal raw.
std::string plainOrQuoted(const std::string &s)
{
	return !s.empty() && s[0] != '"' && escaped(s) == s ? s : quoted(s);
}

// "key": value, or "key": null for an empty value.
std::string memberOrNull(const char *key, const std::string &s)
{
	return s.empty() ? jsonString(key) + ": null" : jsonMember(key, s);
}

std::string boolMember(const char *key, bool b)
{
	return jsonString(key) + (b ? ": true" : ": false");
}

std::string counted(std::size_t n, const char *one, const char *many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char *versionSourceName(VersionSource s)
{
	return s == VersionSource::resource ? "resource" : "filename";
}

// The members that open every JSON object: the form and its version, and
// the tool.
std::string envelope(JsonForm form, Tool tool)
{
	const char *name = form == JsonForm::check ? "kestrom-check" : "kestrom-catalog";
	return std::string("{") + jsonMember("format", name) +
	       ", \"version\": " + std::to_string(formatVersion) + ",\n \"tool\": {" +
	       jsonMember("name", tool.name) + ", " + jsonMember("version", tool.version) + "}";
}

// The envelope of a report: the library that answered too, and the verdict.
std::string reportHead(JsonForm form, const Provenance &p, bool pass)
{
	const LibraryVersion &v = p.libraryVersion;
	std::string from = v.from == VersionSource::none ? "null" : jsonString(versionSourceName(v.from));
	return envelope(form, p.tool) + ",\n \"library\": {" + jsonMember("path", p.library) + ", " +
	       memberOrNull("version", v.version) + ", \"version_from\": " + from + "},\n " +
	       boolMember("pass", pass);
}

} // namespace

void printCatalogue(Output &out, const std::vector<Entry> &entries)
{
	std::size_t width = 4; // "FILE"
	for (const auto &e : entries)
		width = std::max(width, plainOrQuoted(e.file).size());
	std::string text = padded("FILE", width) + "  VERSION\n";
	for (const auto &e : entries)
		text += padded(plainOrQuoted(e.file), width) + "  " + plainOrQuoted(e.version) + "\n";
	out.write(text);
}

void printLookups(Output &out, const std::vector<Entry> &entries)
{
	std::string text;
	for (const auto &e : entries)
		if (!e.version.empty())
			text += plainOrQuoted(e.file) + " " + plainOrQuoted(e.version) + "\n";
	out.write(text);
}

void printEntriesJson(Output &out, const Provenance &p, const std::vector<Entry> &entries)
{
	bool pass = std::all_of(entries.begin(), entries.end(),
				[](const Entry &e) { return !e.version.empty(); });
	std::string text = reportHead(JsonForm::listing, p, pass) + ",\n \"files\": [";
	for (std::size_t i = 0; i < entries.size(); i++)
		text += std::string(i ? "," : "") + "\n  {" + jsonMember("file", entries[i].file) + ", " +
			memberOrNull("version", entries[i].version) + "}";
	out.write(text + (entries.empty() ? "" : "\n ") + "]}\n");
}

void printErrorJson(Output &out, JsonForm form, Tool tool, const std::string &message)
{
	out.write(envelope(form, tool) + ",\n " + jsonMember("error", message) + "}\n");
}

bool checkPassed(const CheckReport &report)
{
	return !report.rows.empty() && report.passed();
}

namespace {

// What a check's summary counts.  Every row is counted once among the
// verdicts and once among the version statuses; with signatures, once
// among the signature statuses when one was checked.  status is the JSON
// summary's own count: with signatures, ok there counts only the rows that
// pass.
struct Tally {
	std::size_t pass = 0, fail = 0;
	std::size_t versions[checkStatusCount] = {};
	std::size_t status[checkStatusCount] = {};
	std::size_t signatures[signatureStatusCount] = {};
};

Tally tally(const CheckReport &r)
{
	Tally t;
	for (const auto &c : r.rows) {
		bool pass = c.passed(r.signatures);
		(pass ? t.pass : t.fail)++;
		t.versions[static_cast<std::size_t>(c.status)]++;
		if (c.status != CheckStatus::ok || pass)
			t.status[static_cast<std::size_t>(c.status)]++;
		if (c.signatureChecked)
			t.signatures[static_cast<std::size_t>(c.signature.status)]++;
	}
	return t;
}

// "name": count for each status, in order, joined by ", ".
template <typename Status, std::size_t n>
std::string countMembers(const std::size_t (&count)[n], const char *(*name)(Status))
{
	std::string out;
	for (std::size_t s = 0; s < n; s++)
		out += std::string(s ? ", " : "") + jsonString(name(static_cast<Status>(s))) + ": " +
		       std::to_string(count[s]);
	return out;
}

// "N name" for each status that occurs, after lead, joined by ", ".
template <typename Status, std::size_t n>
std::string countWords(const char *lead, const std::size_t (&count)[n], const char *(*name)(Status))
{
	std::string out;
	for (std::size_t s = 0; s < n; s++)
		if (count[s])
			out += (out.empty() ? lead : ", ") + std::to_string(count[s]) + " " +
			       name(static_cast<Status>(s));
	return out;
}

// The certificate table's entries after the first, as a JSON array.
std::string signatureEntriesJson(const Signature &s)
{
	std::string out = "[";
	for (std::size_t i = 0; i < s.entries.size(); i++) {
		const SignatureEntry &e = s.entries[i];
		out += std::string(i ? ", " : "") + "{" + memberOrNull("signer", e.signer) + ", " +
		       memberOrNull("issuer", e.issuer) + ", " + memberOrNull("digest", e.digest) +
		       ", \"imageDigest\": " + (e.imageDigest ? "true" : "false") + "}";
	}
	return out + "]";
}

// A signature's words in the table: its reason, and how many entries the
// certificate table holds where there are several.
std::string signatureNote(const Signature &s)
{
	std::string out = escaped(s.reason);
	if (!s.entries.empty())
		out += (out.empty() ? "(" : " (") + std::to_string(s.entries.size() + 1) + " entries)";
	return out;
}

// "pin": the --signer value that the signer matched, false when it matched
// none, null when none was given or the check ended before the signer was
// compared.
std::string pinJson(const Signature &s)
{
	if (!s.pin)
		return "\"pin\": null";
	return s.pin->empty() ? "\"pin\": false" : jsonMember("pin", *s.pin);
}

// The --signer values, as given.
std::string signersJson(const std::vector<std::string> &signers)
{
	std::string out = "\"signers\": [";
	for (std::size_t i = 0; i < signers.size(); i++)
		out += (i ? ", " : "") + jsonString(signers[i]);
	return out + "]";
}

// A row's signature as a JSON object, or null when none was checked.
std::string signatureJson(const CheckRow &c)
{
	if (!c.signatureChecked)
		return "null";
	const Signature &s = c.signature;
	std::string nested;
	for (std::size_t i = 0; i < s.nested.size(); i++)
		nested += (i ? ", " : "") + jsonString(s.nested[i]);
	return "{\"status\": " + jsonString(signatureStatusName(s.status)) + ", " +
	       memberOrNull("reason", s.reason) + ", " + memberOrNull("signer", s.signer) + ", " +
	       memberOrNull("issuer", s.issuer) + ", " + memberOrNull("digest", s.digest) + ", " +
	       memberOrNull("timestamp", s.timestamp) + ", \"nested\": [" + nested + "], \"entries\": " +
	       signatureEntriesJson(s) + ", " + pinJson(s) + "}";
}

std::string rowJson(const CheckRow &c, bool signatures)
{
	return std::string("{") + jsonMember("file", c.file) + ", " +
	       jsonMember("expected", c.expected) + ", " + memberOrNull("found", c.found) +
	       ", \"status\": " + jsonString(statusName(c.status)) + ", " +
	       boolMember("pass", c.passed(signatures)) + ", " + memberOrNull("reason", c.reason) +
	       ", " + memberOrNull("machine", c.machine) + ", \"languages\": " +
	       (c.languages ? std::to_string(c.languages) : "null") + ", " +
	       memberOrNull("path", c.path) +
	       (signatures ? ", \"signature\": " + signatureJson(c) : std::string()) + "}";
}

std::string summaryJson(const CheckReport &r, const Tally &t)
{
	std::string out = "{";
	out += countMembers(t.status, statusName);
	if (r.signatures)
		out += std::string(", \"signatures\": {") +
		       countMembers(t.signatures, signatureStatusName) + "}";
	return out + ",\n  \"files\": " + std::to_string(r.rows.size()) +
	       ", \"pass\": " + std::to_string(t.pass) + ", \"fail\": " + std::to_string(t.fail) +
	       ", \"versions\": {" + countMembers(t.versions, statusName) + "}}";
}

// The names not in the catalogue; names that are not UTF-8 lose bytes as
// JSON text, so that their exact bytes follow, one string of hex for each
// name, in the same order.
std::string unknownJson(const std::vector<std::string> &unknown)
{
	std::string names, bytes;
	bool exact = true;
	for (std::size_t i = 0; i < unknown.size(); i++) {
		const char *sep = i ? ", " : "";
		names += sep;
		names += jsonString(unknown[i]);
		bytes += sep;
		bytes += jsonString(hexBytes(unknown[i]));
		exact = exact && isUtf8(unknown[i]);
	}
	std::string out = "\"not_in_catalogue\": [";
	out += names + "]";
	return exact ? out : out + ",\n \"not_in_catalogue_bytes\": [" + bytes + "]";
}

std::string checkJson(const Provenance &p, const CheckReport &r, const Tally &t)
{
	std::string out = reportHead(JsonForm::check, p, checkPassed(r)) + ",\n " +
			  jsonMember("directory", r.directory) + ", " +
			  boolMember("signatures", r.signatures) +
			  (r.signatures ? ", " + signersJson(r.signers) : std::string()) + ",\n \"summary\": " +
			  summaryJson(r, t) + ",\n " + unknownJson(r.unknown) + ",\n \"files\": [";
	for (std::size_t i = 0; i < r.rows.size(); i++)
		out += std::string(i ? "," : "") + "\n  " + rowJson(r.rows[i], r.signatures);
	return out + (r.rows.empty() ? "" : "\n ") + "]}\n";
}

// A row's verdict as the table shows it: pass, or fail and why, the
// version's reason first, then the signature's.
// A signed file whose table holds several entries says so after "pass".
std::string verdict(const CheckRow &c, bool signatures)
{
	const Signature &s = c.signature;
	bool checked = c.signatureChecked; // only ever with signatures
	if (c.passed(signatures)) {
		std::string note = checked ? signatureNote(s) : "";
		return note.empty() ? "pass" : "pass; signature: " + note;
	}
	std::string why;
	if (c.status != CheckStatus::ok)
		why = std::string(statusName(c.status)) + (c.reason.empty() ? "" : ": " + escaped(c.reason));
	if (checked && s.status != SignatureStatus::signedImage) {
		std::string note = signatureNote(s);
		why += (why.empty() ? "signature " : "; signature ") +
		       std::string(signatureStatusName(s.status)) + (note.empty() ? "" : ": " + note);
	}
	return why.empty() ? "fail" : "fail: " + why;
}

// The FOUND cell says how many languages the resource holds where there
// are several: Windows may show a user another one than the first.
std::string foundCell(const CheckRow &c)
{
	if (c.found.empty())
		return "-";
	return c.languages > 1 ? c.found + " (" + std::to_string(c.languages) + " languages)" : c.found;
}

// The SIGNATURE column, with signatures checked, goes before RESULT, so that
// the verdict and its reasons stay last.
std::vector<std::string> rowCells(const CheckRow &c, bool signatures)
{
	std::vector<std::string> cells = {plainOrQuoted(c.file), plainOrQuoted(c.expected), foundCell(c),
					  c.machine.empty() ? "-" : c.machine};
	if (signatures)
		cells.push_back(c.signatureChecked ? signatureStatusName(c.signature.status) : "-");
	cells.push_back(verdict(c, signatures));
	return cells;
}

// Rows of cells, each column but the last as wide as its widest cell and
// two spaces after it.
std::string aligned(const std::vector<std::vector<std::string>> &rows)
{
	std::vector<std::size_t> width;
	for (const auto &row : rows) {
		width.resize(std::max(width.size(), row.size()));
		for (std::size_t k = 0; k < row.size(); k++)
			width[k] = std::max(width[k], row[k].size());
	}
	std::string out;
	for (const auto &row : rows) {
		for (std::size_t k = 0; k + 1 < row.size(); k++)
			out += padded(row[k], width[k] + 2);
		out += row.back() + "\n";
	}
	return out;
}

std::string summaryLine(const CheckReport &r, const Tally &t)
{
	std::string out = counted(r.rows.size(), "file", "files") + ": " + std::to_string(t.pass) +
			  " pass, " + std::to_string(t.fail) + " fail" +
			  countWords("; versions: ", t.versions, statusName);
	if (r.signatures)
		out += countWords("; signatures: ", t.signatures, signatureStatusName);
	if (!r.unknown.empty())
		out += "; " + std::to_string(r.unknown.size()) + " not in the catalogue";
	return out + "\n";
}

} // namespace

void printCheck(Output &out, const Provenance &p, const CheckReport &r, CheckForm form)
{
	Tally t = tally(r);
	if (form == CheckForm::json) {
		out.write(checkJson(p, r, t));
		return;
	}
	std::vector<std::vector<std::string>> rows;
	if (form == CheckForm::table) {
		rows.push_back({"FILE", "EXPECTED", "FOUND", "MACHINE"});
		if (r.signatures)
			rows.back().push_back("SIGNATURE");
		rows.back().push_back("RESULT");
	}
	for (const auto &c : r.rows)
		if (form == CheckForm::table || !c.passed(r.signatures))
			rows.push_back(rowCells(c, r.signatures));
	out.write(aligned(rows) + (form == CheckForm::table ? summaryLine(r, t) : ""));
}

} // namespace kestrom
