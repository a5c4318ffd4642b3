// SPDX-License-Identifier: MIT
// The module's entry point on Windows.  The library has nothing to set up or
// tear down, so every notification succeeds at once.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) noexcept
{
	return TRUE;
}
