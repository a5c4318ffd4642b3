// SPDX-License-Identifier: MIT
// The PE reader against the version API on every file of a directory, one
// line a file: "NAME<TAB>READER<TAB>API", where each answer is "ok N.N.N.N"
// or the status.  One process reads them all, since Wine starts slowly;
// wine_modules.py says what must agree.
#include <cstdio>
#include <string>

#include <windows.h>

#include "file_version.hpp"
#include "version_api.hpp"

namespace {

std::string utf8(const wchar_t *s)
{
	int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
	std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
	WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
	out.pop_back();
	return out;
}

std::string reader(const std::string &path)
{
	static const char *const names[] = {"ok", "noVersion", "notPe", "malformed", "unreadable"};
	kestrom::PeVersion v = readFileVersion(path.c_str());
	std::string s = names[static_cast<int>(v.status)];
	if (v.status == kestrom::PeStatus::ok)
		for (int k = 0; k < 4; k++)
			s += (k ? "." : " ") + std::to_string(v.part[k]);
	if (v.reason)
		s += std::string(": ") + v.reason;
	return s;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: wine_modules DIR\n");
		return 2;
	}
	std::string dir = utf8(argv[1]);
	WIN32_FIND_DATAW f;
	HANDLE h = FindFirstFileW((std::wstring(argv[1]) + L"\\*").c_str(), &f);
	if (h == INVALID_HANDLE_VALUE) {
		std::fprintf(stderr, "wine_modules: cannot list %s\n", dir.c_str());
		return 2;
	}
	do {
		if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
			continue;
		std::string name = utf8(f.cFileName), path = dir + "\\" + name;
		std::printf("%s\t%s\t%s\n", name.c_str(), reader(path).c_str(), versionApi(path).c_str());
	} while (FindNextFileW(h, &f));
	FindClose(h);
	return 0;
}
