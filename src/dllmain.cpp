// SPDX-License-Identifier: MIT
// The module's entry point on Windows.  The library has nothing to set up or
// tear down, so every notification succeeds at once.  The types of the
// system's header (BOOL, HINSTANCE, DWORD, LPVOID) are spelled out, so that
// a build without any Windows SDK (ARM64, with clang alone) compiles it.
extern "C" int __stdcall DllMain(void *, unsigned long, void *) noexcept
{
	return 1;
}
