// SPDX-License-Identifier: MIT
// The tool's entry point on Windows: wide arguments, so that paths outside
// the ANSI code page arrive whole, made UTF-8 for the rest of the tool; and
// no dialog box when a drive has no medium or a file cannot be opened; and
// paths shown with their backslashes as they are.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "os.hpp"
#include "os_windows.hpp"
#include "text.hpp"

int wmain(int argc, wchar_t **argv)
{
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
	kestrom::setTextForm(kestrom::TextForm::windows);
	std::vector<std::string> args;
	for (int i = 1; i < argc; i++)
		args.push_back(kestrom::os::toUtf8(argv[i]));
	return kestrom::toolMain(args);
}
