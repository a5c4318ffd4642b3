// SPDX-License-Identifier: MIT
// kestrom-catalog: loads a kestrom library at run time, as hosts do, and
// reports what it answers; with --check, compares an installed product with
// it.  This file reads the command line into Options and wires the parts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "library.hpp"
#include "os.hpp"
#include "report.hpp"
#include "signature.hpp"
#include "signer_pin.hpp"
#include "text.hpp"

namespace {

using namespace kestrom;

const char *const tool = "kestrom-catalog";

const char *const help =
	"Usage: kestrom-catalog [--library PATH] [--json] [FILE...]\n"
	"  or:  kestrom-catalog [--library PATH] --check DIR [--signatures [--trust FILE]\n"
	"                       [--signer SIGNER]...]\n"
	"                       [--json | --cyclonedx [--product NAME] | -q] [FILE...]\n"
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
	"                  notpe, malformed, unreadable or ambiguous; and a\n"
	"                  verdict: pass, or fail and why\n"
	"  --signatures    with --check, also check each file's Authenticode\n"
	"                  signature: unsigned, malformed, tampered, untrusted or\n"
	"                  signed; a file passes only when it is signed too\n"
	"  --trust FILE, --trust=FILE\n"
	"                  with --signatures, trust the roots in the PEM file FILE,\n"
	"                  not the system's (not on Windows, whose own roots decide)\n"
	"  --signer SIGNER, --signer=SIGNER\n"
	"                  with --signatures, a file is signed only when its signer\n"
	"                  is SIGNER: its subject as the tool prints it (\"CN=..., O=...\"),\n"
	"                  or sha256:HEX, the SHA-256 of its public key; given again,\n"
	"                  any one of them\n"
	"  --signature-module PATH, --signature-module=PATH\n"
	"                  with --signatures, load the signature checker from PATH,\n"
	"                  an absolute path, not from beside this tool (not on Windows)\n"
	"  --json          print one JSON object (\"format\": \"kestrom-catalog\", or\n"
	"                  with --check \"kestrom-check\"; \"version\": 1), with\n"
	"                  \"pass\" and \"files\", or on status 2 the \"error\"\n"
	"  --cyclonedx     with --check, print the check as a CycloneDX 1.6 JSON bill\n"
	"                  of materials: each file with its version and SHA-256;\n"
	"                  reproducible when SOURCE_DATE_EPOCH is set\n"
	"  --product NAME, --product=NAME\n"
	"                  with --cyclonedx, the product's name (else DIR's own)\n"
	"  -q, --quiet     with --check, print only the files that do not pass\n"
	"  -h, --help      print this help and exit\n"
	"  --version       print the version and exit\n"
	"\n"
	"Exit status: 0 when every FILE is in the catalogue (with --check, when\n"
	"every file passes), 1 when one does not, 2 when the library cannot be used,\n"
	"the command line is wrong, DIR cannot be listed, the --trust FILE cannot\n"
	"be used or the output cannot be written.  See kestrom-catalog(1).\n";

void complain(const std::string &message)
{
	os::writeText(stderr, std::string(tool) + ": " + message + "\n");
}

struct Options {
	std::string library, dir, trust, product;
	std::string signatureModule; // --signature-module, the checker's own file
	bool json = false, quiet = false, check = false, help = false, version = false;
	bool cyclonedx = false;
	bool signatures = false;
	std::vector<std::string> files;
	SignerPins signers; // --signer, in the order given
};

// Whether args[i] is the option name, as --name VALUE or --name=VALUE.
bool named(const char *name, const std::string &a)
{
	std::size_t n = std::strlen(name);
	return a.compare(0, n, name) == 0 && (a.size() == n || a[n] == '=');
}

// The value of the option name at args[i], moving i past it when it is
// the next argument.
Error valueOf(const char *name, const std::vector<std::string> &args, std::size_t &i,
	      std::string &value, const char *what = "the path")
{
	const std::string &a = args[i];
	if (a.size() > std::strlen(name)) {
		value = a.substr(std::strlen(name) + 1);
	} else if (i + 1 < args.size()) {
		value = args[++i];
	} else {
		return std::string("option needs an argument: ") + name;
	}
	if (value.empty())
		return std::string(name) + ": " + what + " is empty";
	return {};
}

// The option at args[i], with its value when it takes one.
Error parseOption(const std::vector<std::string> &args, std::size_t &i, Options &o)
{
	const std::string &a = args[i];
	if (named("--library", a))
		return valueOf("--library", args, i, o.library);
	if (named("--trust", a))
		return valueOf("--trust", args, i, o.trust);
	if (named("--product", a))
		return valueOf("--product", args, i, o.product, "the name");
	if (named("--signature-module", a))
		return valueOf("--signature-module", args, i, o.signatureModule);
	if (named("--check", a)) {
		o.check = true;
		return valueOf("--check", args, i, o.dir);
	}
	if (named("--signer", a)) {
		std::string value;
		if (Error e = valueOf("--signer", args, i, value, "the subject"))
			return e;
		o.signers.emplace_back();
		return parseSignerPin(value, o.signers.back());
	}
	if (a == "--json")
		o.json = true;
	else if (a == "--cyclonedx")
		o.cyclonedx = true;
	else if (a == "-q" || a == "--quiet")
		o.quiet = true;
	else if (a == "--signatures")
		o.signatures = true;
	else if (a == "-h" || a == "--help")
		o.help = true;
	else if (a == "--version")
		o.version = true;
	else
		return "unknown option: " + quoted(a);
	return {};
}

// The options that go only with others.
Error checkCombination(const Options &o)
{
	if (o.quiet && !o.check)
		return "-q goes with --check";
	if (o.quiet && o.json)
		return "--json and -q cannot go together";
	if (o.cyclonedx && !o.check)
		return "--cyclonedx goes with --check";
	if (o.cyclonedx && (o.json || o.quiet))
		return std::string(o.json ? "--json" : "-q") + " and --cyclonedx cannot go together";
	if (!o.product.empty() && !o.cyclonedx)
		return "--product goes with --check --cyclonedx";
	if (o.signatures && !o.check)
		return "--signatures goes with --check";
	if (!o.trust.empty() && !o.signatures)
		return "--trust goes with --check --signatures";
	if (!o.signers.empty() && !o.signatures)
		return "--signer goes with --check --signatures";
	if (!o.signatureModule.empty() && !o.signatures)
		return "--signature-module goes with --check --signatures";
	return {};
}

// The whole command line is read, past a wrong argument too, so that a
// failure is reported in the form the line asks for (--json, --check); the
// first error is the one reported.  -h, --help and --version end it.
Error parse(const std::vector<std::string> &args, Options &o)
{
	bool optionsDone = false;
	Error first;
	for (std::size_t i = 0; i < args.size() && !o.help && !o.version; i++) {
		const std::string &a = args[i];
		if (!optionsDone && os::asksForHelp(a)) {
			o.help = true;
			break;
		}
		if (!optionsDone && os::isSystemOption(a)) {
			if (!first)
				first = "unknown option: " + quoted(a);
			continue;
		}
		if (optionsDone || a == "-" || a.empty() || a[0] != '-') {
			o.files.push_back(a);
			continue;
		}
		if (a == "--") {
			optionsDone = true;
			continue;
		}
		Error e = parseOption(args, i, o);
		if (!first)
			first = e;
	}
	if (first || o.help || o.version)
		return first;
	return checkCombination(o);
}

const Tool thisTool = {tool, KESTROM_TOOL_VERSION};

int finish(Output &out, int status)
{
	if (Error e = out.finish()) {
		complain("cannot write the output: " + e.why());
		return 2;
	}
	return status;
}

// The tool cannot do its job: the message on standard error and, with
// --json, as the form's error object on standard output; status 2.
int toolFailure(const Options &o, Output &out, const std::string &message)
{
	complain(message);
	if (o.json)
		printErrorJson(out, o.check ? JsonForm::check : JsonForm::listing, thisTool, message);
	return finish(out, 2);
}

// The library loaded and asked for the entries the command line names,
// each name it does not list said so.
Error lookUp(Options &o, Catalogue &catalogue, std::vector<Entry> &entries)
{
	bool installed = o.library.empty();
	if (installed)
		if (Error e = installedLibrary(o.library))
			return escaped(e.why()) + "; name the library with --library PATH";
	Error e = catalogue.open(o.library);
	if (!e)
		e = catalogue.lookUp(o.files, entries);
	if (e)
		return quoted(o.library) + ": " + escaped(e.why()) +
		       (installed ? " (the library installed with this tool; name another with "
				    "--library PATH)"
				  : "");
	for (const auto &entry : entries)
		if (entry.version.empty())
			complain(quoted(entry.file) + ": not in the catalogue");
	return {};
}

// The signature checker that the command line asks for, ready to check.
Error openSignatures(const Options &o, SignatureChecker &signatures)
{
	if (Error e = signatures.open(o.signatureModule))
		return escaped(e.why());
	if (!o.trust.empty())
		if (Error e = signatures.trust(o.trust))
			return quoted(o.trust) + ": " + escaped(e.why());
	signatures.pin(o.signers);
	return {};
}

// --check: the report, or why there is none.
Error check(const Options &o, const std::vector<Entry> &entries, CheckReport &report)
{
	SignatureChecker signatures;
	if (o.signatures)
		if (Error e = openSignatures(o, signatures))
			return e;
	if (Error e = checkProduct(o.dir, entries, report, o.signatures ? &signatures : nullptr,
				   o.cyclonedx))
		return e;
	if (Error e = signatures.failure())
		return escaped(e.why());
	return {};
}

// The product's name for a bill of materials: --product's, or the last
// part of DIR ('/' and '\\' both end a part, as on Windows), or DIR as it
// is when it has none.
std::string productName(const Options &o)
{
	if (!o.product.empty())
		return o.product;
	std::string dir = o.dir;
	while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
		dir.pop_back();
	std::size_t slash = dir.find_last_of("/\\");
	std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
	return last.empty() ? o.dir : last;
}

// When the bill of materials is made: now, or SOURCE_DATE_EPOCH's time, as
// reproducible builds set it, which makes the bill reproducible too.
Error bomOptions(const Options &o, BomOptions &bom)
{
	bom.product = productName(o);
	const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
	if (!epoch) {
		bom.time = std::chrono::duration_cast<std::chrono::seconds>(
				   std::chrono::system_clock::now().time_since_epoch())
				   .count();
		return {};
	}
	std::string text = epoch;
	std::int64_t t = 0;
	for (char c : text)
		if (c < '0' || c > '9' || (t = t * 10 + (c - '0')) > 253402300799) // 9999-12-31T23:59:59Z
			t = -1;
	if (text.empty() || t < 0)
		return "SOURCE_DATE_EPOCH is not a time in seconds since 1970 before the year 10000: " +
		       quoted(text);
	bom.time = t;
	bom.reproducible = true;
	return {};
}

int runCheck(const Options &o, Output &out, const Provenance &p, const std::vector<Entry> &entries)
{
	BomOptions bom;
	if (o.cyclonedx)
		if (Error e = bomOptions(o, bom))
			return toolFailure(o, out, e.why());
	CheckReport report;
	for (const auto &pin : o.signers)
		report.signers.push_back(pin.given);
	if (entries.empty()) {
		// Nothing to check is no pass: a line, and as JSON a report of no
		// file.
		complain("nothing to check: the catalogue lists no file");
		if (!o.json && !o.cyclonedx)
			return 1;
		report.directory = o.dir;
		report.signatures = o.signatures;
	} else if (Error e = check(o, entries, report)) {
		return toolFailure(o, out, e.why());
	}
	if (o.cyclonedx)
		printCycloneDx(out, p, report, bom);
	else
		printCheck(out, p, report,
			   o.json ? CheckForm::json : o.quiet ? CheckForm::quiet : CheckForm::table);
	return finish(out, checkPassed(report) ? 0 : 1);
}

int runListing(const Options &o, Output &out, const Provenance &p,
	       const std::vector<Entry> &entries)
{
	if (o.json)
		printEntriesJson(out, p, entries);
	else if (o.files.empty())
		printCatalogue(out, entries);
	else
		printLookups(out, entries);
	for (const auto &e : entries)
		if (e.version.empty())
			return finish(out, 1);
	return finish(out, 0);
}

} // namespace

int kestrom::toolMain(const std::vector<std::string> &args)
{
	Options o;
	Output out;
	if (Error e = parse(args, o))
		return toolFailure(o, out, e.why() + "; see " + tool + " --help");
	if (o.help || o.version) {
		out.write(o.help ? help
				  : std::string(tool) + " " + KESTROM_TOOL_VERSION + "\n" + fixedPathsNote());
		return finish(out, 0);
	}
	Catalogue catalogue;
	std::vector<Entry> entries;
	if (Error e = lookUp(o, catalogue, entries))
		return toolFailure(o, out, e.why());
	// Only JSON names the library's own version: nothing else reads it.
	Provenance p{thisTool, o.library,
		     o.json || o.cyclonedx ? libraryVersion(o.library) : LibraryVersion()};
	return o.check ? runCheck(o, out, p, entries) : runListing(o, out, p, entries);
}
