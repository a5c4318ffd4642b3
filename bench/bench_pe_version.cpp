// SPDX-License-Identifier: MIT
// The PE version reader on an ordinary DLL and on the crafted image with
// 65,535 sections and 65,535 root entries, whose version is found only after
// every section header (twice) and every entry: from bytes in memory, and
// from the file by path (open, checks, reads, close; the file cached).
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "file_version.hpp"

namespace {

const char *const files[] = {"catalogue/delkdo.dll", "other/sections-65535.dll"};

std::string path(int i) { return std::string(PE_FIXTURES_DIR "/") + files[i]; }

void check(const kestrom::PeVersion &v, benchmark::State &state)
{
	if (v.status != kestrom::PeStatus::ok)
		state.SkipWithError("no version read: are the fixtures built?");
}

void bytes(benchmark::State &state)
{
	std::ifstream in(path(static_cast<int>(state.range(0))), std::ios::binary);
	std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	check(kestrom::readPeVersion(b.data(), b.size()), state);
	for (auto _ : state)
		benchmark::DoNotOptimize(kestrom::readPeVersion(b.data(), b.size()));
	state.SetLabel(files[state.range(0)]);
}

void file(benchmark::State &state)
{
	std::string p = path(static_cast<int>(state.range(0)));
	check(readFileVersion(p.c_str()), state);
	for (auto _ : state)
		benchmark::DoNotOptimize(readFileVersion(p.c_str()));
	state.SetLabel(files[state.range(0)]);
}

} // namespace

BENCHMARK(bytes)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(file)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
