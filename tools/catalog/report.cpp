// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "os.hpp"
#include "text.hpp"

namespace kestrom {

namespace {

// The cause of the first failed write, empty while none has failed.
std::string writeError;

void failed()
{
	if (writeError.empty())
		writeError = os::writeFailure(errno ? errno : EIO);
}

std::string padded(const std::string &s, std::size_t width)
{
	return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

// "key": value, or "key": null for an empty value.
std::string memberOrNull(const char *key, const std::string &s)
{
	return s.empty() ? jsonString(key) + ": null" : jsonMember(key, s);
}

std::string counted(std::size_t n, const char *one, const char *many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string plainOrQuoted(const std::string &s)
{
	return !s.empty() && s[0] != '"' && escaped(s) == s ? s : quoted(s);
}

void emit(const std::string &text)
{
	if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
		failed();
}

Error finishOutput()
{
	if (std::fflush(stdout) != 0)
		failed();
	if (std::ferror(stdout) && writeError.empty())
		writeError = os::writeFailure(EIO);
	return writeError;
}

void printCatalogue(const std::vector<Entry> &entries)
{
	std::size_t width = 4; // "FILE"
	for (const auto &e : entries)
		width = std::max(width, plainOrQuoted(e.file).size());
	std::string out = padded("FILE", width) + "  VERSION\n";
	for (const auto &e : entries)
		out += padded(plainOrQuoted(e.file), width) + "  " + plainOrQuoted(e.version) + "\n";
	emit(out);
}

void printLookups(const std::vector<Entry> &entries)
{
	std::string out;
	for (const auto &e : entries)
		if (!e.version.empty())
			out += plainOrQuoted(e.file) + " " + plainOrQuoted(e.version) + "\n";
	emit(out);
}

void printEntriesJson(const std::vector<Entry> &entries)
{
	std::string out = "[";
	for (std::size_t i = 0; i < entries.size(); i++)
		out += std::string(i ? "," : "") + "\n  {" + jsonMember("file", entries[i].file) + ", " +
		       memberOrNull("version", entries[i].version) + "}";
	emit(out + (entries.empty() ? "" : "\n") + "]\n");
}

namespace {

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
	       signatureEntriesJson(s) + "}";
}

std::string checkJson(const CheckReport &r, const std::size_t (&count)[checkStatusCount],
		      const std::size_t (&signatures)[signatureStatusCount])
{
	std::string out = "{";
	out += jsonMember("directory", r.directory) + ",\n \"summary\": {";
	for (std::size_t s = 0; s < checkStatusCount; s++)
		out += std::string(s ? ", " : "") + jsonString(statusName(static_cast<CheckStatus>(s))) +
		       ": " + std::to_string(count[s]);
	if (r.signatures) {
		out += ", \"signatures\": {";
		for (std::size_t s = 0; s < signatureStatusCount; s++)
			out += std::string(s ? ", " : "") +
			       jsonString(signatureStatusName(static_cast<SignatureStatus>(s))) + ": " +
			       std::to_string(signatures[s]);
		out += "}";
	}
	// Names that are not UTF-8 lose bytes as JSON text: their exact bytes
	// follow, one string of hex for each name, in the same order.
	std::string names, bytes;
	bool exact = true;
	for (std::size_t i = 0; i < r.unknown.size(); i++) {
		const char *sep = i ? ", " : "";
		names += sep;
		names += jsonString(r.unknown[i]);
		bytes += sep;
		bytes += jsonString(hexBytes(r.unknown[i]));
		exact = exact && isUtf8(r.unknown[i]);
	}
	out += "},\n \"not_in_catalogue\": [" + names + "],";
	if (!exact)
		out += "\n \"not_in_catalogue_bytes\": [" + bytes + "],";
	out += "\n \"files\": [";
	for (std::size_t i = 0; i < r.rows.size(); i++) {
		const CheckRow &c = r.rows[i];
		out += std::string(i ? "," : "") + "\n  {" + jsonMember("file", c.file) + ", " +
		       jsonMember("expected", c.expected) + ", " + memberOrNull("found", c.found) +
		       ", \"status\": " + jsonString(statusName(c.status)) + ", " +
		       memberOrNull("reason", c.reason) + ", " + memberOrNull("machine", c.machine) +
		       ", \"languages\": " + (c.languages ? std::to_string(c.languages) : "null") + ", " +
		       memberOrNull("path", c.path) +
		       (r.signatures ? ", \"signature\": " + signatureJson(c) : std::string()) + "}";
	}
	return out + (r.rows.empty() ? "" : "\n ") + "]}\n";
}

} // namespace

void printCheck(const CheckReport &r, CheckForm form)
{
	// With signatures, ok counts only the rows that are signed too; a row
	// whose version is ok but whose signature is not is counted among the
	// signatures alone.
	std::size_t count[checkStatusCount] = {}, signatures[signatureStatusCount] = {};
	for (const auto &c : r.rows) {
		if (c.status != CheckStatus::ok || c.passed(r.signatures))
			count[static_cast<std::size_t>(c.status)]++;
		if (c.signatureChecked)
			signatures[static_cast<std::size_t>(c.signature.status)]++;
	}
	if (form == CheckForm::json) {
		emit(checkJson(r, count, signatures));
		return;
	}

	// The FOUND cell says how many languages the resource holds where there
	// are several: Windows may show a user another one than the first.  The
	// SIGNATURE column, with signatures checked, goes before STATUS, so that
	// the reasons stay last: the version's, then the signature's.
	const std::size_t columns = r.signatures ? 6 : 5;
	std::vector<std::array<std::string, 6>> cells;
	if (form == CheckForm::table)
		cells.push_back({"FILE", "EXPECTED", "FOUND", "MACHINE", "SIGNATURE", "STATUS"});
	for (const auto &c : r.rows)
		if (form == CheckForm::table || !c.passed(r.signatures)) {
			std::string status = std::string(statusName(c.status)) +
					     (c.reason.empty() ? "" : ": " + escaped(c.reason));
			if (std::string note = c.signatureChecked ? signatureNote(c.signature) : ""; !note.empty())
				status += "; signature: " + note;
			cells.push_back({plainOrQuoted(c.file), plainOrQuoted(c.expected),
					 c.found.empty() ? "-"
					 : c.languages > 1
						 ? c.found + " (" + std::to_string(c.languages) + " languages)"
						 : c.found,
					 c.machine.empty() ? "-" : c.machine,
					 c.signatureChecked ? signatureStatusName(c.signature.status) : "-", status});
		}
	std::size_t width[5] = {};
	for (auto &c : cells) {
		if (!r.signatures) // no SIGNATURE column
			c[4] = c[5];
		for (std::size_t k = 0; k + 1 < columns; k++)
			width[k] = std::max(width[k], c[k].size());
	}
	std::string out;
	for (const auto &c : cells) {
		for (std::size_t k = 0; k + 1 < columns; k++)
			out += padded(c[k], width[k] + 2);
		out += c[columns - 1] + "\n";
	}
	if (form == CheckForm::table) {
		out += counted(r.rows.size(), "file", "files");
		const char *sep = ": ";
		for (std::size_t s = 0; s < checkStatusCount; s++)
			if (count[s]) {
				out += sep + std::to_string(count[s]) + " " +
				       statusName(static_cast<CheckStatus>(s));
				sep = ", ";
			}
		if (!r.unknown.empty())
			out += sep + std::to_string(r.unknown.size()) + " not in the catalogue";
		if (r.signatures) {
			sep = "; signatures: ";
			for (std::size_t s = 0; s < signatureStatusCount; s++)
				if (signatures[s]) {
					out += sep + std::to_string(signatures[s]) + " " +
					       signatureStatusName(static_cast<SignatureStatus>(s));
					sep = ", ";
				}
		}
		out += "\n";
	}
	emit(out);
}

} // namespace kestrom
