// SPDX-License-Identifier: MIT
// What the tool prints on standard output, in each of its forms, and the
// one check at the end that all of it was written.
#ifndef KESTROM_TOOLS_REPORT_HPP
#define KESTROM_TOOLS_REPORT_HPP

#include <string>
#include <vector>

#include "check.hpp"
#include "library.hpp"

namespace kestrom {

// A name or a version as a table or a line shows it: as it is when it is
// plain printable text, else quoted() so that nothing it holds can reach
// the terminal raw.
std::string plainOrQuoted(const std::string &s);

void printCatalogue(const std::vector<Entry> &entries); // aligned FILE VERSION table
void printLookups(const std::vector<Entry> &entries);   // "FILE VERSION" per name listed
void printEntriesJson(const std::vector<Entry> &entries);

enum class CheckForm { table, quiet, json };
// The rows under a header, then a summary line that also counts the names
// not in the catalogue; or -q's rows that are not ok; or one JSON object.
void printCheck(const CheckReport &report, CheckForm form);

// Writes text to standard output; a failure is remembered, not reported.
void emit(const std::string &text);

// Flushes standard output: fails with the cause of the first failed write.
Error finishOutput();

} // namespace kestrom

#endif
