// SPDX-License-Identifier: MIT
// What the tool prints on standard output, in each of its forms, and the
// one check at the end that all of it was written.
#ifndef KESTROM_TOOLS_REPORT_HPP
#define KESTROM_TOOLS_REPORT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "library.hpp"

namespace kestrom {

// Standard output, as the tool writes all of it: a failed write is
// remembered, not reported, so that the end can say why once.
class Output {
public:
	void write(const std::string &text);
	// Flushes standard output: fails with the cause of the first failed
	// write.
	Error finish();

private:
	std::string error_; // the first failed write's cause, empty while none has
};

// The two JSON forms, each named by its "format" member: the listing (no
// --check) and the check.
enum class JsonForm { listing, check };

// The tool by its name and the release it was built from.
struct Tool {
	const char *name, *version;
};

// What every JSON report begins with, beside the form and its version: the
// tool, and the library that answered, by the path it was loaded from.
struct Provenance {
	Tool tool;
	std::string library;
	LibraryVersion libraryVersion;
};

// The aligned FILE VERSION table; or a line "FILE VERSION" per name listed.
void printCatalogue(Output &out, const std::vector<Entry> &entries);
void printLookups(Output &out, const std::vector<Entry> &entries);
// The listing as one JSON object; it passes when every name is listed.
void printEntriesJson(Output &out, const Provenance &p, const std::vector<Entry> &entries);

// Whether a check passes: every row does, every name given is in the
// catalogue, and there was something to check.
bool checkPassed(const CheckReport &report);

enum class CheckForm { table, quiet, json };
// The rows under a header, each with its verdict, then a summary line that
// counts the verdicts, the version and the signature statuses and the names
// not in the catalogue; or -q's rows that do not pass; or one JSON object.
void printCheck(Output &out, const Provenance &p, const CheckReport &report, CheckForm form);

// What a bill of materials says beside the check: the product's name, the
// time it was made (seconds since 1970, UTC), and whether it is to be the
// same for the same product and time, its serial number derived from its
// content rather than drawn at random.
struct BomOptions {
	std::string product;
	std::int64_t time = 0;
	bool reproducible = false;
};

// The check as a CycloneDX 1.6 JSON bill of materials: the product as its
// component, each row a component of it with its version found, the
// SHA-256 of the whole file where it was read, and the check's facts as
// "kestrom:" properties.
void printCycloneDx(Output &out, const Provenance &p, const CheckReport &report,
		    const BomOptions &bom);

// The one JSON object of a failure of the tool itself: the form's envelope
// and the message, so that standard output parses on every exit status.
void printErrorJson(Output &out, JsonForm form, Tool tool, const std::string &message);

} // namespace kestrom

#endif
