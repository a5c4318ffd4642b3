// SPDX-License-Identifier: MIT
// The library as a host sees it: loaded by path through the system's loader,
// with the three functions resolved by name.
#ifndef KESTROM_TESTS_LOADED_LIBRARY_HPP
#define KESTROM_TESTS_LOADED_LIBRARY_HPP

#include <string>
#include <type_traits>

#include "kestrom.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// The header's pointer types must fit its declarations.
static_assert(std::is_convertible_v<decltype(&getCertFileCount), GetCertFileCountFn>);
static_assert(std::is_convertible_v<decltype(&getCertFiles), GetCertFilesFn>);
static_assert(std::is_convertible_v<decltype(&getFileVersion), GetFileVersionFn>);

class LoadedLibrary {
public:
	explicit LoadedLibrary(const char *path = KESTROM_LIBRARY_PATH)
	{
#ifdef _WIN32
		handle_ = LoadLibraryA(path);
		if (!handle_)
			error_ = "LoadLibraryA failed: " + std::to_string(GetLastError());
#else
		handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
		if (!handle_)
			error_ = dlerror();
#endif
		if (handle_) {
			count = resolve<GetCertFileCountFn>("getCertFileCount");
			files = resolve<GetCertFilesFn>("getCertFiles");
			version = resolve<GetFileVersionFn>("getFileVersion");
		}
	}
	~LoadedLibrary()
	{
		if (!handle_)
			return;
#ifdef _WIN32
		FreeLibrary(handle_);
#else
		dlclose(handle_);
#endif
	}
	LoadedLibrary(const LoadedLibrary &) = delete;
	LoadedLibrary &operator=(const LoadedLibrary &) = delete;

	// Empty when the library loaded and all three names resolved.
	const std::string &error() const { return error_; }

	// The address the loader gives for an export: by name, or on Windows by
	// ordinal too (pass MAKEINTRESOURCEA(n)).
	void *symbol(const char *name) const
	{
#ifdef _WIN32
		return reinterpret_cast<void *>(GetProcAddress(handle_, name));
#else
		return dlsym(handle_, name);
#endif
	}

	GetCertFileCountFn count = nullptr;
	GetCertFilesFn files = nullptr;
	GetFileVersionFn version = nullptr;

private:
	template <class Fn>
	Fn resolve(const char *name)
	{
		void *p = symbol(name);
		if (!p)
			error_ += std::string(error_.empty() ? "" : "; ") + "missing export " + name;
		return reinterpret_cast<Fn>(p);
	}

#ifdef _WIN32
	HMODULE handle_ = nullptr;
#else
	void *handle_ = nullptr;
#endif
	std::string error_;
};

#endif
