// SPDX-License-Identifier: MIT
// kestrom-catalog: loads a kestrom library at run time, as hosts do, and
// reports what it answers; with --check, compares an installed product with
// it.  This file reads the command line into Options and wires the parts.
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "library.hpp"
#include "os.hpp"
#include "report.hpp"
#include "signature.hpp"
#include "text.hpp"

namespace {

using namespace kestrom;

const char *const tool = "kestrom-catalog";

const char *const help =
	"Usage: kestrom-catalog [--library PATH] [--json] [FILE...]\n"
	"  or:  kestrom-catalog [--library PATH] --check DIR [--signatures [--trust FILE]]\n"
	"                       [--json | -q] [FILE...]\n"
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
	"  --signatures    with --check, also check each file's Authenticode\n"
	"                  signature: unsigned, malformed, tampered, untrusted or\n"
	"                  signed; a file is ok only when it is signed too\n"
	"  --trust FILE, --trust=FILE\n"
	"                  with --signatures, trust the roots in the PEM file FILE,\n"
	"                  not the system's (not on Windows, whose own roots decide)\n"
	"  --json          print JSON: an array of {\"file\", \"version\"}, or with\n"
	"                  --check one object with the directory, a summary and\n"
	"                  the files\n"
	"  -q, --quiet     with --check, print only the files that are not ok\n"
	"  -h, --help      print this help and exit\n"
	"  --version       print the version and exit\n"
	"\n"
	"Exit status: 0 when every FILE is in the catalogue (with --check, when\n"
	"every file is ok), 1 when one is not, 2 when the library cannot be used,\n"
	"the command line is wrong, DIR cannot be listed, the --trust FILE cannot\n"
	"be used or the output cannot be written.  See kestrom-catalog(1).\n";

void complain(const std::string &message)
{
	os::writeText(stderr, std::string(tool) + ": " + message + "\n");
}

int finish(int status)
{
	if (Error e = finishOutput()) {
		complain("cannot write the output: " + e.why());
		return 2;
	}
	return status;
}

struct Options {
	std::string library, dir, trust;
	bool json = false, quiet = false, check = false, help = false, version = false;
	bool signatures = false;
	std::vector<std::string> files;
};

// The value of --name VALUE or --name=VALUE at args[i], moving i past it:
// false when args[i] is not that option.
bool optionValue(const char *name, const std::vector<std::string> &args, std::size_t &i,
		 std::string &value, Error &error)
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

Error parse(const std::vector<std::string> &args, Options &o)
{
	bool optionsDone = false;
	Error error;
	for (std::size_t i = 0; i < args.size() && !error; i++) {
		const std::string &a = args[i];
		if (!optionsDone && os::asksForHelp(a))
			return o.help = true, Error();
		else if (optionsDone || a == "-" || a.empty() || a[0] != '-')
			o.files.push_back(a);
		else if (a == "--")
			optionsDone = true;
		else if (a == "--json")
			o.json = true;
		else if (a == "-q" || a == "--quiet")
			o.quiet = true;
		else if (a == "--signatures")
			o.signatures = true;
		else if (a == "-h" || a == "--help")
			return o.help = true, Error();
		else if (a == "--version")
			return o.version = true, Error();
		else if (optionValue("--library", args, i, o.library, error))
			;
		else if (optionValue("--check", args, i, o.dir, error))
			o.check = true;
		else if (optionValue("--trust", args, i, o.trust, error))
			;
		else
			error = "unknown option: " + quoted(a);
	}
	if (!error && o.quiet && !o.check)
		error = "-q goes with --check";
	if (!error && o.quiet && o.json)
		error = "--json and -q cannot go together";
	if (!error && o.signatures && !o.check)
		error = "--signatures goes with --check";
	if (!error && !o.trust.empty() && !o.signatures)
		error = "--trust goes with --check --signatures";
	return error;
}

} // namespace

int kestrom::toolMain(const std::vector<std::string> &args)
{
	Options o;
	if (Error e = parse(args, o)) {
		complain(e.why() + "; see " + tool + " --help");
		return 2;
	}
	if (o.help || o.version) {
		emit(o.help ? help
			    : std::string(tool) + " " + KESTROM_TOOL_VERSION + "\n" + fixedPathsNote());
		return finish(0);
	}

	bool installed = o.library.empty();
	if (installed) {
		if (Error e = installedLibrary(o.library)) {
			complain(escaped(e.why()) + "; name the library with --library PATH");
			return 2;
		}
	}
	auto libraryError = [&](const Error &e) {
		complain(quoted(o.library) + ": " + escaped(e.why()) +
			 (installed ? " (the library installed with this tool; name another with "
				      "--library PATH)"
				    : ""));
		return 2;
	};
	Catalogue catalogue;
	std::vector<Entry> entries;
	if (Error e = catalogue.open(o.library))
		return libraryError(e);
	if (Error e = catalogue.lookUp(o.files, entries))
		return libraryError(e);
	int status = 0;
	for (const auto &e : entries)
		if (e.version.empty()) {
			complain(quoted(e.file) + ": not in the catalogue");
			status = 1;
		}

	if (o.check) {
		if (entries.empty()) {
			complain("nothing to check: the catalogue lists no file");
			return 1;
		}
		SignatureChecker signatures;
		if (o.signatures)
			if (Error e = signatures.open()) {
				complain(escaped(e.why()));
				return 2;
			}
		if (!o.trust.empty())
			if (Error e = signatures.trust(o.trust)) {
				complain(quoted(o.trust) + ": " + escaped(e.why()));
				return 2;
			}
		CheckReport report;
		if (Error e = checkProduct(o.dir, entries, report, o.signatures ? &signatures : nullptr)) {
			complain(e.why());
			return 2;
		}
		if (Error e = signatures.failure()) {
			complain(escaped(e.why()));
			return 2;
		}
		printCheck(report, o.json ? CheckForm::json : o.quiet ? CheckForm::quiet : CheckForm::table);
		return finish(report.passed() ? status : 1);
	}
	if (o.json)
		printEntriesJson(entries);
	else if (o.files.empty())
		printCatalogue(entries);
	else
		printLookups(entries);
	return finish(status);
}
