// kestrom-catalog: loads a kestrom library at run time, as hosts do, and
// reports what it answers; with --check, compares an installed product with
// it.  This file reads the command line and wires the parts together.
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "library.hpp"
#include "report.hpp"
#include "text.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

using namespace kestrom;

const char *const tool = "kestrom-catalog";

const char *const usage =
	"Usage: kestrom-catalog [--library PATH] [--json] [FILE...]\n"
	"  or:  kestrom-catalog [--library PATH] --check DIR [--json | -q] [FILE...]\n"
	"  or:  kestrom-catalog -h | --help | --version\n"
	"Prints the component files that the kestrom library lists, with their\n"
	"versions, or the version that it records for each FILE.  With --check,\n"
	"compares the files in DIR with the catalogue by the version that each\n"
	"file's own version resource carries (its binary FILEVERSION).\n"
	"\n"
	"Options (-- ends them; a FILE may then begin with -):\n"
	"  --library PATH, --library=PATH\n"
	"                  load PATH, not the library installed with this tool\n"
	"  --check DIR, --check=DIR\n"
	"                  check the files of the catalogue, or each FILE, in DIR;\n"
	"                  each gets a status: ok, older, newer, missing, noversion,\n"
	"                  notpe, malformed, unreadable or ambiguous\n"
	"  --json          print JSON: an array of {\"file\", \"version\"}, or with\n"
	"                  --check one object with the directory, a summary and\n"
	"                  the files\n"
	"  -q, --quiet     with --check, print only the files that are not ok\n"
	"  -h, --help      print this help and exit\n"
	"  --version       print the version and exit\n"
	"\n"
	"Exit status: 0 when every FILE is in the catalogue (with --check, when\n"
	"every file is ok), 1 when one is not, 2 when the library cannot be used,\n"
	"the command line is wrong, DIR cannot be listed or the output cannot be\n"
	"written.\n";

void say(const std::string &message)
{
	std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
}

int usageError(const std::string &message)
{
	std::fprintf(stderr, "%s: %s\n%s", tool, message.c_str(), usage);
	return 2;
}

int finish(int status)
{
	std::string error = finishOutput();
	if (error.empty())
		return status;
	say("cannot write the output: " + error);
	return 2;
}

struct Options {
	std::string library, dir;
	bool json = false, quiet = false, check = false;
	std::vector<std::string> files;
};

// Takes the value of --name VALUE or --name=VALUE at args[i]: false when a
// is not that option.  An empty or absent value sets error.
bool valueOf(const char *name, const std::vector<std::string> &args, std::size_t &i,
	     std::string &value, std::string &error)
{
	const std::string &a = args[i], n = name;
	if (a == n) {
		if (++i == args.size()) {
			error = "option needs an argument: " + n;
			return true;
		}
		value = args[i];
	} else if (a.rfind(n + "=", 0) == 0) {
		value = a.substr(n.size() + 1);
	} else {
		return false;
	}
	if (value.empty())
		error = n + ": the path is empty";
	return true;
}

int run(const std::vector<std::string> &args)
{
	Options o;
	bool optionsDone = false;
	std::string error;
	for (std::size_t i = 0; i < args.size() && error.empty(); i++) {
		const std::string &a = args[i];
		if (optionsDone || a == "-" || a.empty() || a[0] != '-')
			o.files.push_back(a);
		else if (a == "--")
			optionsDone = true;
		else if (a == "--json")
			o.json = true;
		else if (a == "-q" || a == "--quiet")
			o.quiet = true;
		else if (valueOf("--library", args, i, o.library, error))
			;
		else if (valueOf("--check", args, i, o.dir, error))
			o.check = true;
		else if (a == "-h" || a == "--help") {
			emit(usage);
			return finish(0);
		} else if (a == "--version") {
			emit(std::string(tool) + " " + KESTROM_TOOL_VERSION + "\n");
			return finish(0);
		} else
			error = "unknown option: " + quoted(a);
	}
	if (error.empty() && o.quiet && !o.check)
		error = "-q goes with --check";
	if (error.empty() && o.quiet && o.json)
		error = "--json and -q cannot go together";
	if (!error.empty())
		return usageError(error);

	bool installed = o.library.empty();
	if (installed && (o.library = installedLibrary(error)).empty()) {
		say(error + "; name the library with --library PATH");
		return 2;
	}
	Library lib(o.library);
	auto libraryError = [&] {
		say(quoted(o.library) + ": " + escaped(lib.error()) +
		    (installed ? " (the library installed with this tool; name another with "
				 "--library PATH)"
			       : ""));
		return 2;
	};
	if (!lib.error().empty())
		return libraryError();

	std::vector<Row> rows;
	std::vector<std::string> names = o.files;
	if (names.empty() && !lib.names(names))
		return libraryError();
	int status = 0;
	for (const auto &name : names) {
		Row r{name, ""};
		if (!lib.version(name, r.version))
			return libraryError();
		if (r.version.empty()) {
			say(quoted(name) + ": not in the catalogue");
			status = 1;
		}
		rows.push_back(r);
	}

	if (o.check) {
		Directory dir(o.dir);
		if (!dir.error().empty()) {
			say(quoted(o.dir) + ": " + dir.error());
			return 2;
		}
		std::vector<CheckRow> checked;
		std::vector<std::string> unknown;
		for (const auto &r : rows) {
			if (r.version.empty()) {
				unknown.push_back(r.file);
				continue;
			}
			FileVersion want;
			if (!parseVersion(r.version, want)) {
				say(quoted(o.library) + ": the version of " + quoted(r.file) + ", " +
				    quoted(r.version) + ", is not four numbers of at most 65535");
				return 2;
			}
			checked.push_back(dir.check(r.file, r.version, want));
			if (checked.back().status != CheckStatus::ok)
				status = 1;
		}
		printCheck(o.dir, checked, unknown,
			   o.json ? CheckForm::json : o.quiet ? CheckForm::quiet : CheckForm::table);
	} else if (o.json) {
		printRowsJson(rows);
	} else if (o.files.empty()) {
		printCatalogue(rows);
	} else {
		printLookups(rows);
	}
	return finish(status);
}

} // namespace

#ifdef _WIN32
// Wide arguments, so that paths outside the ANSI code page arrive whole;
// UTF-8 inside the tool.
int wmain(int argc, wchar_t **argv)
{
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
	std::vector<std::string> args;
	for (int i = 1; i < argc; i++)
		args.push_back(toUtf8(argv[i]));
	return run(args);
}
#else
int main(int argc, char **argv)
{
	return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
