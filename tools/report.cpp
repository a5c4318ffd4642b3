/*
 * Builds each report as one string and passes it to emit(), which writes it to standard output and
 * keeps the cause of the first failure in writeError. finishOutput() has to follow the last print,
 * since stdio may hold text back until the flush. File names go through shown() in the text forms
 * and through the JSON helpers in the others.
 */
#include "report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text.hpp"

namespace kestrom {

namespace {

int writeError; // errno of the first failed write, 0 while none has failed

std::string padded(const std::string &s, std::size_t width)
{
	// The subtraction is unsigned: without the test, text longer than width would ask for a huge
	// run of spaces.
	return s + std::string(width > s.size() ? width - s.size() : 0, ' ');
}

} // namespace

std::string shown(const std::string &s)
{
	// A leading quote forces quoting, so that plain text cannot pass for the quoted form.
	return !s.empty() && s[0] != '"' && escaped(s) == s ? s : quoted(s);
}

void emit(const std::string &text)
{
	// EIO stands in for an errno of 0, which would read as no failure.
	if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && !writeError)
		writeError = errno ? errno : EIO;
}

std::string finishOutput()
{
	if (std::fflush(stdout) != 0 && !writeError)
		writeError = errno ? errno : EIO;
	// Catches a failed write to stdout that did not go through emit(); its errno may be gone by
	// now.
	if (std::ferror(stdout) && !writeError)
		writeError = EIO;
	return writeError ? std::strerror(writeError) : "";
}

void printCatalogue(const std::vector<Row> &rows)
{
	// Measured on the shown form, which may be longer than the name.
	std::size_t width = 4; // "FILE"
	for (const auto &r : rows)
		width = std::max(width, shown(r.file).size());
	std::string out = padded("FILE", width) + "  VERSION\n";
	for (const auto &r : rows)
		out += padded(shown(r.file), width) + "  " + shown(r.version) + "\n";
	emit(out);
}

void printLookups(const std::vector<Row> &rows)
{
	std::string out;
	for (const auto &r : rows)
		if (!r.version.empty())
			out += shown(r.file) + " " + shown(r.version) + "\n";
	emit(out);
}

void printRowsJson(const std::vector<Row> &rows)
{
	std::string out = "[";
	for (std::size_t i = 0; i < rows.size(); i++)
		out += std::string(i ? "," : "") + "\n  {" + jsonMember("file", rows[i].file) + ", " +
		       (rows[i].version.empty() ? "\"version\": null"
						: jsonMember("version", rows[i].version)) +
		       "}";
	// With no rows this gives [] on one line.
	emit(out + (rows.empty() ? "" : "\n") + "]\n");
}

void printCheck(const std::string &dir, const std::vector<CheckRow> &rows,
		const std::vector<std::string> &unknown, CheckForm form)
{
	std::size_t count[checkStatusCount] = {};
	// The status is the index, so its value must be below checkStatusCount.
	for (const auto &r : rows)
		count[static_cast<std::size_t>(r.status)]++;
	auto orNull = [](const char *key, const std::string &s) {
		return s.empty() ? jsonString(key) + ": null" : jsonMember(key, s);
	};

	std::string out;
	if (form == CheckForm::json) {
		out = "{";
		out += jsonMember("directory", dir) + ",\n \"summary\": {";
		for (std::size_t s = 0; s < checkStatusCount; s++)
			out += std::string(s ? ", " : "") +
			       jsonString(statusName(static_cast<CheckStatus>(s))) + ": " +
			       std::to_string(count[s]);
		out += "},\n \"not_in_catalogue\": [";
		for (std::size_t i = 0; i < unknown.size(); i++) {
			out += i ? ", " : "";
			out += jsonString(unknown[i]);
		}
		out += "],\n \"files\": [";
		for (std::size_t i = 0; i < rows.size(); i++) {
			const CheckRow &r = rows[i];
			out += std::string(i ? "," : "") + "\n  {" + jsonMember("file", r.file) + ", " +
			       jsonMember("expected", r.expected) + ", " + orNull("found", r.found) +
			       ", \"status\": " + jsonString(statusName(r.status)) + ", " +
			       orNull("path", r.path) + "}";
		}
		emit(out + (rows.empty() ? "" : "\n ") + "]}\n");
		return;
	}

	const char *head[] = {"FILE", "EXPECTED", "FOUND", "STATUS"};
	std::vector<std::array<std::string, 4>> cells;
	// The quiet form gets no header, so it prints nothing when all rows are ok.
	if (form == CheckForm::table)
		cells.push_back({head[0], head[1], head[2], head[3]});
	for (const auto &r : rows)
		if (form == CheckForm::table || r.status != CheckStatus::ok)
			cells.push_back({shown(r.file), shown(r.expected),
					 r.found.empty() ? "-" : r.found, statusName(r.status)});
	// The status, as the last column, needs no width: padding it would only add trailing spaces.
	std::size_t width[3] = {};
	for (const auto &c : cells)
		for (std::size_t k = 0; k < 3; k++)
			width[k] = std::max(width[k], c[k].size());
	for (const auto &c : cells)
		out += padded(c[0], width[0] + 2) + padded(c[1], width[1] + 2) +
		       padded(c[2], width[2] + 2) + c[3] + "\n";
	if (form == CheckForm::table) {
		out += std::to_string(rows.size()) + (rows.size() == 1 ? " file" : " files");
		// The first count follows a colon, later ones a comma: no rows and one unknown file give
		// "0 files: 1 not in the catalogue".
		const char *sep = ": ";
		for (std::size_t s = 0; s < checkStatusCount; s++)
			if (count[s]) {
				out += sep + std::to_string(count[s]) + " " +
				       statusName(static_cast<CheckStatus>(s));
				sep = ", ";
			}
		if (!unknown.empty())
			out += sep + std::to_string(unknown.size()) + " not in the catalogue";
		out += "\n";
	}
	emit(out);
}

} // namespace kestrom
