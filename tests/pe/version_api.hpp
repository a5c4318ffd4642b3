// SPDX-License-Identifier: MIT
// The Windows version API as the oracle of the PE reader's answers: what
// GetFileVersionInfoExW and VerQueryValueW report for a file.
#ifndef KESTROM_TESTS_PE_VERSION_API_HPP
#define KESTROM_TESTS_PE_VERSION_API_HPP

#include <string>

#include <windows.h>

inline std::wstring wide(const std::string &s)
{
	std::wstring w(s.size() + 1, L'\0');
	int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), static_cast<int>(w.size()));
	w.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
	return w;
}

// What the version API reports: the fixed part's FILEVERSION, or "none".
// MinGW's import library lacks the Ex functions; version.dll has them.
inline std::string versionApi(const std::string &path)
{
	static HMODULE dll = LoadLibraryW(L"version.dll");
	static auto sizeEx = reinterpret_cast<decltype(&GetFileVersionInfoSizeExW)>(
		reinterpret_cast<void *>(GetProcAddress(dll, "GetFileVersionInfoSizeExW")));
	static auto infoEx = reinterpret_cast<decltype(&GetFileVersionInfoExW)>(
		reinterpret_cast<void *>(GetProcAddress(dll, "GetFileVersionInfoExW")));
	if (!sizeEx || !infoEx)
		return "version.dll lacks GetFileVersionInfoSizeExW or GetFileVersionInfoExW";
	std::wstring w = wide(path);
	DWORD ignored = 0;
	DWORD size = sizeEx(FILE_VER_GET_NEUTRAL, w.c_str(), &ignored);
	if (!size)
		return "none";
	std::vector<unsigned char> data(size);
	void *p = nullptr;
	UINT length = 0;
	if (!infoEx(FILE_VER_GET_NEUTRAL, w.c_str(), 0, size, data.data()) ||
	    !VerQueryValueW(data.data(), L"\\", &p, &length) || length < sizeof(VS_FIXEDFILEINFO))
		return "none";
	auto *f = static_cast<const VS_FIXEDFILEINFO *>(p);
	return "ok " + std::to_string(f->dwFileVersionMS >> 16) + "." +
	       std::to_string(f->dwFileVersionMS & 0xffff) + "." +
	       std::to_string(f->dwFileVersionLS >> 16) + "." + std::to_string(f->dwFileVersionLS & 0xffff);
}

#endif
