// SPDX-License-Identifier: MIT
// The library against a plain implementation of the same functions, both
// loaded through dlopen and called through the resolved pointers, as hosts
// call them; and the cost of a cold load against a floor library.
//
//   bench_catalogue [benchmark options]    run the benchmarks
//   bench_catalogue --calls LIBRARY CASE N make N calls of one case, for
//                                          instruction counts under callgrind
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include "expected_catalogue.h"
#include "kestrom.h"

extern char **environ;

namespace {

struct Api {
	GetCertFileCountFn count;
	GetCertFilesFn files;
	GetFileVersionFn version;
};

Api load(const char *path)
{
	void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (!h) {
		std::fprintf(stderr, "%s\n", dlerror());
		std::exit(2);
	}
	return {reinterpret_cast<GetCertFileCountFn>(dlsym(h, "getCertFileCount")),
		reinterpret_cast<GetCertFilesFn>(dlsym(h, "getCertFiles")),
		reinterpret_cast<GetFileVersionFn>(dlsym(h, "getFileVersion"))};
}

const char *libraryPath(const std::string &which)
{
	if (which == "kestrom")
		return KESTROM_LIBRARY_PATH;
	if (which == "plain")
		return PLAIN_LIBRARY_PATH;
	if (which == "floor")
		return FLOOR_LIBRARY_PATH;
	std::fprintf(stderr, "unknown library %s\n", which.c_str());
	std::exit(2);
}

// What is measured: a look-up of the first row, of the last row, of a miss,
// and of the first row's name in other letter case; a listing; a count.
// The rows are the catalogue's, as the tests' copy of it has them.
struct Case {
	enum { lookUp, list, count } op;
	std::string name;
};

std::string upperCase(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return s;
}

Case parseCase(const std::string &c)
{
	if (c == "first")
		return {Case::lookUp, expectedCatalogue[0].fileName};
	if (c == "last")
		return {Case::lookUp, expectedCatalogue[EXPECTED_COUNT - 1].fileName};
	if (c == "miss")
		return {Case::lookUp, "notlisted.exe"};
	if (c == "case")
		return {Case::lookUp, upperCase(expectedCatalogue[0].fileName)};
	if (c == "list")
		return {Case::list, {}};
	if (c == "count")
		return {Case::count, {}};
	std::fprintf(stderr, "unknown case %s\n", c.c_str());
	std::exit(2);
}

// As many name buffers as the library says it lists.
struct Buffers {
	std::vector<std::array<char, KESTROM_NAME_BUFFER_SIZE>> bytes;
	std::vector<char *> ptrs;
	explicit Buffers(int count)
	{
		if (count < 0) {
			std::fprintf(stderr, "getCertFileCount gave %d\n", count);
			std::exit(2);
		}
		bytes.resize(static_cast<std::size_t>(count));
		for (auto &b : bytes)
			ptrs.push_back(b.data());
	}
};

// Calls one case as long as more() says, with nothing else in the loop.
template <class More>
void repeat(const Api &api, const Case &c, More more)
{
	Buffers b(api.count());
	const char *name = c.name.c_str();
	switch (c.op) {
	case Case::lookUp:
		while (more()) {
			benchmark::DoNotOptimize(name);
			benchmark::DoNotOptimize(api.version(name));
		}
		break;
	case Case::list:
		while (more()) {
			benchmark::DoNotOptimize(api.files(b.ptrs.data()));
			benchmark::ClobberMemory();
		}
		break;
	case Case::count:
		while (more())
			benchmark::DoNotOptimize(api.count());
		break;
	}
}

void BM_call(benchmark::State &state, std::string library, std::string c)
{
	Api api = load(libraryPath(library));
	repeat(api, parseCase(c), [&] { return state.KeepRunning(); });
}

// Spawns a fresh process that loads library, and waits for it: the time of
// one cold load, in nanoseconds, or a negative number when it failed.
double coldLoad(const char *library)
{
	char *argv[] = {const_cast<char *>(COLD_LOAD_PATH), const_cast<char *>(library), nullptr};
	auto t0 = std::chrono::steady_clock::now();
	pid_t pid;
	int status = 0;
	if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0 ||
	    waitpid(pid, &status, 0) != pid || status != 0)
		return -1;
	return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Cold loads of the library and of the floor, alternated so that both see
// the same machine; each counter is the mean time of one load.
void BM_coldLoad(benchmark::State &state)
{
	double kestrom = 0, floor = 0;
	for (auto _ : state) {
		double k = coldLoad(KESTROM_LIBRARY_PATH), f = coldLoad(FLOOR_LIBRARY_PATH);
		if (k < 0 || f < 0) {
			state.SkipWithError("cold load failed");
			break;
		}
		kestrom += k, floor += f;
	}
	state.counters["kestrom_ns"] = benchmark::Counter(kestrom, benchmark::Counter::kAvgIterations);
	state.counters["floor_ns"] = benchmark::Counter(floor, benchmark::Counter::kAvgIterations);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 5 && std::strcmp(argv[1], "--calls") == 0) {
		long n = std::atol(argv[4]);
		repeat(load(libraryPath(argv[2])), parseCase(argv[3]), [&] { return n-- > 0; });
		return 0;
	}
	for (const char *library : {"kestrom", "plain"})
		for (const char *c : {"first", "last", "miss", "case", "list", "count"})
			benchmark::RegisterBenchmark(
				(std::string(library) + "/" + c).c_str(), BM_call, library, c);
	benchmark::RegisterBenchmark("coldLoad", BM_coldLoad)->UseRealTime();
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
