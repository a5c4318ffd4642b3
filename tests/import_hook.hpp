// SPDX-License-Identifier: MIT
// For a Windows test program that makes the system calls of the code
// linked into it fail, or answer as a test chooses: the program's own
// import table entry for a call, patched to go through a hook of the
// test's.  The code under test calls through the table, so it meets the
// hook; nothing else is changed.
#ifndef KESTROM_TESTS_IMPORT_HOOK_HPP
#define KESTROM_TESTS_IMPORT_HOOK_HPP

#include <windows.h>

#include <cstring>
#include <string>

namespace import_hook {

// The import table's entry for name, by the name it was imported by; nullptr
// when this program does not import it.
inline void **slot(const char *name)
{
	auto *base = reinterpret_cast<unsigned char *>(GetModuleHandleW(nullptr));
	auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
	auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
	const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
	if (!imports.VirtualAddress)
		return nullptr;
	for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); d->Name;
	     d++) {
		auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(
			base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
		auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
		for (; names->u1.AddressOfData; names++, slots++) {
			if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
				continue;
			auto *by = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
			if (std::strcmp(reinterpret_cast<const char *>(by->Name), name) == 0)
				return reinterpret_cast<void **>(&slots->u1.Function);
		}
	}
	return nullptr;
}

// name's entry made to call replacement, and what it called kept in real;
// false when this program does not import name.
template <class F> bool patch(const char *name, F &real, F replacement)
{
	void **at = slot(name);
	DWORD was;
	if (!at || !VirtualProtect(at, sizeof *at, PAGE_READWRITE, &was))
		return false;
	real = reinterpret_cast<F>(*at);
	*at = reinterpret_cast<void *>(replacement);
	VirtualProtect(at, sizeof *at, was, &was);
	return true;
}

// missing, with name added when its entry was not patched.
inline void note(std::string &missing, const char *name, bool patched)
{
	if (!patched)
		missing += std::string(missing.empty() ? "" : " ") + name;
}

} // namespace import_hook

// The call name made to go through hookNAME, the system's kept in realNAME;
// its name added to missing when this program does not import it.
#define KESTROM_HOOK(missing, name) \
	import_hook::note(missing, #name, import_hook::patch(#name, real##name, hook##name))

#endif
