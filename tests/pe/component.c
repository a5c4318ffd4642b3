/* SPDX-License-Identifier: MIT */
/* The code of a fixture image: an entry point that returns, and nothing
   else; or, with -DWITH_CRT, a main() behind the C runtime's start-up, for
   an image laid out as most programs are. */
#ifdef WITH_CRT
int main(void)
{
	return 0;
}
#else
int entry(void)
{
	return 1;
}
#endif
