// SPDX-License-Identifier: MIT
// Files in a scratch directory of a test process's own, named by the
// program and its process id so that runs side by side never share one,
// and removed with it.
#ifndef KESTROM_TESTS_SCRATCH_HPP
#define KESTROM_TESTS_SCRATCH_HPP

#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

class Scratch {
public:
	explicit Scratch(const std::string &program)
		: dir_(testing::TempDir() + program + "." + std::to_string(getpid()))
	{
		std::filesystem::create_directories(dir_);
	}
	~Scratch() { std::filesystem::remove_all(dir_); }
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;
	std::string at(const std::string &name) const { return dir_ + "/" + name; }

private:
	std::string dir_;
};

#endif
