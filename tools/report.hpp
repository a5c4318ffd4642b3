// What the tool prints on standard output, in each of its forms, and the
// one check at the end that all of it was written.
#ifndef KESTROM_TOOLS_REPORT_HPP
#define KESTROM_TOOLS_REPORT_HPP

#include <string>
#include <vector>

#include "check.hpp"

namespace kestrom {

struct Row {
	std::string file;
	std::string version; // empty: not in the catalogue
};

// The text form of a name or a version in a table or line: as it is when
// it is plain printable text, else quoted() so that nothing it holds can
// reach the terminal raw.
std::string shown(const std::string &s);

void printCatalogue(const std::vector<Row> &rows); // aligned FILE VERSION table
void printLookups(const std::vector<Row> &rows);   // "FILE VERSION" per found row
void printRowsJson(const std::vector<Row> &rows);

enum class CheckForm { table, quiet, json };
// rows under a header, then a summary line; or -q's rows that are not ok;
// or one JSON object.  unknown: the FILEs given that the catalogue does not
// list, which have no row but count in the summary.
void printCheck(const std::string &dir, const std::vector<CheckRow> &rows,
		const std::vector<std::string> &unknown, CheckForm form);

// Writes text to standard output; a failure is remembered, not reported.
void emit(const std::string &text);

// Flushes standard output.  Empty when everything was written, else the
// cause of the first failure.
std::string finishOutput();

} // namespace kestrom

#endif
