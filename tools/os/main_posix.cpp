// SPDX-License-Identifier: MIT
// The tool's entry point on POSIX systems: arguments are bytes, passed on
// as they are.
#include "os.hpp"

int main(int argc, char **argv)
{
	return kestrom::toolMain(std::vector<std::string>(argv + 1, argv + argc));
}
