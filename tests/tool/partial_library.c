/* SPDX-License-Identifier: MIT */
/* A library that exports one of the three functions only: what a host sees
 * when it is handed the wrong file. */
#ifdef _WIN32
__declspec(dllexport)
#endif
int getCertFileCount(void)
{
	return 11;
}
