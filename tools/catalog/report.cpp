// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>

#include "json_text.hpp"
#include "os.hpp"
#include "sha256.hpp"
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
Json envelope(JsonForm form, Tool tool)
{
	Json doc;
	putText(doc, "format", form == JsonForm::check ? "kestrom-check" : "kestrom-catalog");
	doc["version"] = formatVersion;
	Json &t = doc["tool"] = Json::object();
	putText(t, "name", tool.name);
	putText(t, "version", tool.version);
	return doc;
}

// The envelope of a report: the library that answered too, and the verdict.
Json reportHead(JsonForm form, const Provenance &p, bool pass)
{
	const LibraryVersion &v = p.libraryVersion;
	Json doc = envelope(form, p.tool);
	Json &library = doc["library"] = Json::object();
	putText(library, "path", p.library);
	putTextOrNull(library, "version", v.version);
	library["version_from"] = v.from == VersionSource::none ? Json() : Json(versionSourceName(v.from));
	doc["pass"] = pass;
	return doc;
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
	Json doc = reportHead(JsonForm::listing, p, pass);
	Json &files = doc["files"] = Json::array();
	for (const auto &e : entries) {
		Json &f = files.emplace_back(Json::object());
		putText(f, "file", e.file);
		putTextOrNull(f, "version", e.version);
	}
	out.write(jsonDocument(doc));
}

void printErrorJson(Output &out, JsonForm form, Tool tool, const std::string &message)
{
	Json doc = envelope(form, tool);
	putText(doc, "error", message);
	out.write(jsonDocument(doc));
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

// A count for each status, in order, by its name.
template <typename Status, std::size_t n>
Json countMembers(const std::size_t (&count)[n], const char *(*name)(Status))
{
	Json out = Json::object();
	for (std::size_t s = 0; s < n; s++)
		out[name(static_cast<Status>(s))] = count[s];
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
Json signatureEntriesJson(const Signature &s)
{
	Json out = Json::array();
	for (const SignatureEntry &e : s.entries) {
		Json &entry = out.emplace_back(Json::object());
		putTextOrNull(entry, "signer", e.signer);
		putTextOrNull(entry, "issuer", e.issuer);
		putTextOrNull(entry, "digest", e.digest);
		entry["imageDigest"] = e.imageDigest;
	}
	return out;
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

// The texts of a signature that the JSON and the BOM both carry, by name,
// in their order, so that a new one is written once.
struct SignatureText {
	const char *name;
	const std::string &text;
};
std::array<SignatureText, 6> signatureTexts(const Signature &s)
{
	return {{{"reason", s.reason},
		 {"signer", s.signer},
		 {"signer_key", s.signerKey},
		 {"issuer", s.issuer},
		 {"digest", s.digest},
		 {"timestamp", s.timestamp}}};
}

// A row's signature as a JSON object, or null when none was checked.
Json signatureJson(const CheckRow &c)
{
	if (!c.signatureChecked)
		return nullptr;
	const Signature &s = c.signature;
	Json out;
	out["status"] = signatureStatusName(s.status);
	for (const SignatureText &t : signatureTexts(s))
		putTextOrNull(out, t.name, t.text);
	out["nested"] = jsonTexts(s.nested);
	out["entries"] = signatureEntriesJson(s);
	if (s.pin && !s.pin->empty())
		putText(out, "pin", *s.pin);
	else
		out["pin"] = s.pin ? Json(false) : Json();
	return out;
}

Json rowJson(const CheckRow &c, bool signatures)
{
	Json out;
	putText(out, "file", c.file);
	putText(out, "expected", c.expected);
	putTextOrNull(out, "found", c.found);
	out["status"] = statusName(c.status);
	out["pass"] = c.passed(signatures);
	putTextOrNull(out, "reason", c.reason);
	putTextOrNull(out, "machine", c.machine);
	out["languages"] = c.languages ? Json(c.languages) : Json();
	putTextOrNull(out, "path", c.path);
	if (signatures)
		out["signature"] = signatureJson(c);
	return out;
}

Json summaryJson(const CheckReport &r, const Tally &t)
{
	Json out = countMembers(t.status, statusName);
	if (r.signatures)
		out["signatures"] = countMembers(t.signatures, signatureStatusName);
	out["files"] = r.rows.size();
	out["pass"] = t.pass;
	out["fail"] = t.fail;
	out["versions"] = countMembers(t.versions, statusName);
	return out;
}

std::string checkJson(const Provenance &p, const CheckReport &r, const Tally &t)
{
	Json doc = reportHead(JsonForm::check, p, checkPassed(r));
	putText(doc, "directory", r.directory);
	doc["signatures"] = r.signatures;
	if (r.signatures)
		putTexts(doc, "signers", r.signers);
	doc["summary"] = summaryJson(r, t);
	putTexts(doc, "not_in_catalogue", r.unknown);
	Json &files = doc["files"] = Json::array();
	for (const auto &c : r.rows)
		files.push_back(rowJson(c, r.signatures));
	return jsonDocument(doc);
}

// A row's verdict as the table shows it: pass, or fail and why, the
// version's reason first, then the signature's.  A signed file whose table
// holds several entries says so after the verdict.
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
	if (checked) {
		// A signed file that fails on its version still says how many
		// entries its table holds.
		std::string note = signatureNote(s);
		if (s.status != SignatureStatus::signedImage)
			why += (why.empty() ? "signature " : "; signature ") +
			       std::string(signatureStatusName(s.status)) + (note.empty() ? "" : ": " + note);
		else if (!note.empty())
			why += "; signature: " + note;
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

namespace {

// t, seconds since 1970, as an ISO 8601 time in UTC: 2027-01-03T20:00:00Z.
std::string isoTime(std::int64_t t)
{
	std::int64_t days = t / 86400, secs = t % 86400;
	if (secs < 0)
		secs += 86400, days--;
	// The civil date of a day count, in eras of 400 years from 0000-03-01.
	days += 719468;
	std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
	std::int64_t doe = days - era * 146097;
	std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	std::int64_t mp = (5 * doy + 2) / 153;
	std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
	std::int64_t year = yoe + era * 400 + (month <= 2);
	char b[128];
	std::snprintf(b, sizeof b, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
		      static_cast<long long>(year), static_cast<long long>(month),
		      static_cast<long long>(day), static_cast<long long>(secs / 3600),
		      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
	return b;
}

// 16 bytes as a URN of a UUID of the version given, its variant RFC 4122's.
std::string uuidUrn(std::array<unsigned char, 16> b, unsigned version)
{
	b[6] = static_cast<unsigned char>((b[6] & 0x0f) | version << 4);
	b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
	static const char digits[] = "0123456789abcdef";
	std::string out = "urn:uuid:";
	for (std::size_t i = 0; i < b.size(); i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10)
			out += '-';
		out += digits[b[i] >> 4], out += digits[b[i] & 15];
	}
	return out;
}

// One "kestrom:" property, none for an empty value; a value that is not
// UTF-8 is followed by its exact bytes in hex, as the JSON report does.
void property(Json &properties, const std::string &name, const std::string &value)
{
	if (value.empty())
		return;
	properties.push_back({{"name", "kestrom:" + name}, {"value", jsonText(value)}});
	if (!isUtf8(value))
		properties.push_back({{"name", "kestrom:" + name + "_bytes"}, {"value", hexBytes(value)}});
}

// Whether s ends in tail, a lower-case extension, ignoring ASCII case.
bool endsWith(const std::string &s, const char *tail)
{
	std::size_t n = std::char_traits<char>::length(tail);
	if (s.size() < n)
		return false;
	for (std::size_t i = 0; i < n; i++) {
		char c = s[s.size() - n + i];
		if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != tail[i])
			return false;
	}
	return true;
}

// A row as a component: a DLL a library, an EXE an application, any other
// name a file.
Json bomComponent(const CheckRow &c, bool signatures, const std::string &ref)
{
	Json out;
	out["type"] = endsWith(c.file, ".dll") ? "library" : endsWith(c.file, ".exe") ? "application"
											 : "file";
	out["bom-ref"] = ref;
	out["name"] = jsonText(c.file);
	if (!c.found.empty())
		out["version"] = c.found;
	if (!c.sha256.empty())
		out["hashes"] = Json::array({{{"alg", "SHA-256"}, {"content", c.sha256}}});
	Json properties = Json::array();
	if (!isUtf8(c.file))
		property(properties, "file_bytes", hexBytes(c.file));
	property(properties, "expected", c.expected);
	property(properties, "status", statusName(c.status));
	property(properties, "reason", c.reason);
	property(properties, "pass", c.passed(signatures) ? "true" : "false");
	property(properties, "machine", c.machine);
	property(properties, "path", c.path);
	if (c.signatureChecked) {
		const Signature &s = c.signature;
		property(properties, "signature", signatureStatusName(s.status));
		for (const SignatureText &t : signatureTexts(s))
			property(properties, std::string("signature:") + t.name, t.text);
		if (s.pin)
			property(properties, "signature:pin", s.pin->empty() ? "false" : *s.pin);
		if (!s.entries.empty())
			property(properties, "signature:entries", std::to_string(s.entries.size() + 1));
	}
	out["properties"] = properties;
	return out;
}

// A bom-ref for each row, stable across runs of the same product: the
// name's (its bytes in hex where it is not UTF-8), and a count after a
// name given twice.
std::vector<std::string> bomRefs(const CheckReport &r)
{
	std::vector<std::string> refs;
	std::set<std::string> taken = {"kestrom:product", "kestrom:tool"};
	for (const auto &c : r.rows) {
		std::string ref = "kestrom:file:" + (isUtf8(c.file) ? c.file : "0x" + hexBytes(c.file));
		std::string unique = ref;
		for (int n = 2; !taken.insert(unique).second; n++)
			unique = ref + "#" + std::to_string(n);
		refs.push_back(unique);
	}
	return refs;
}

} // namespace

void printCycloneDx(Output &out, const Provenance &p, const CheckReport &r, const BomOptions &bom)
{
	Json doc;
	doc["bomFormat"] = "CycloneDX";
	doc["specVersion"] = "1.6";
	doc["serialNumber"] = nullptr; // set last, from the rest or at random
	doc["version"] = 1;
	Json &metadata = doc["metadata"] = Json::object();
	metadata["timestamp"] = isoTime(bom.time);
	Json tool = {{"type", "application"}, {"bom-ref", "kestrom:tool"},
		     {"name", jsonText(p.tool.name)}, {"version", jsonText(p.tool.version)}};
	metadata["tools"] = {{"components", Json::array({tool})}};
	Json product = {{"type", "application"}, {"bom-ref", "kestrom:product"},
			{"name", jsonText(bom.product)}};
	Json facts = Json::array();
	if (!isUtf8(bom.product))
		property(facts, "product_bytes", hexBytes(bom.product));
	property(facts, "directory", r.directory);
	property(facts, "signatures", r.signatures ? "true" : "false");
	property(facts, "pass", checkPassed(r) ? "true" : "false");
	property(facts, "library", p.library);
	property(facts, "library:version", p.libraryVersion.version);
	for (const auto &name : r.unknown)
		property(facts, "not_in_catalogue", name);
	product["properties"] = facts;
	metadata["component"] = product;
	std::vector<std::string> refs = bomRefs(r);
	Json &components = doc["components"] = Json::array();
	for (std::size_t i = 0; i < r.rows.size(); i++)
		components.push_back(bomComponent(r.rows[i], r.signatures, refs[i]));
	doc["dependencies"] = Json::array({{{"ref", "kestrom:product"}, {"dependsOn", refs}}});

	std::array<unsigned char, 16> serial;
	if (bom.reproducible) {
		// A UUID of version 8, its bits the first of the SHA-256 of all the
		// rest; else one of version 4, drawn at random.
		std::string text = jsonDocument(doc);
		Sha256 h;
		h.update(reinterpret_cast<const unsigned char *>(text.data()), text.size());
		Sha256::Digest d = h.finish();
		std::copy(d.begin(), d.begin() + 16, serial.begin());
	} else {
		std::random_device random;
		for (std::size_t i = 0; i < serial.size(); i += 4) {
			unsigned v = random();
			for (std::size_t k = 0; k < 4; k++)
				serial[i + k] = static_cast<unsigned char>(v >> (8 * k));
		}
	}
	doc["serialNumber"] = uuidUrn(serial, bom.reproducible ? 8 : 4);
	out.write(jsonDocument(doc));
}

} // namespace kestrom
