#pragma once

// Shared pieces of the benchmarks: the test pictures, and the ratios printed at the end.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

constexpr int32_t kSide = 4096;

// Paths of the benchmark files, written once per run into a temporary directory.
std::string picturePath(const std::string& name);

// Real time per iteration (seconds) of each benchmark that ran, by name.
std::map<std::string, double>& times();

// Ratios to print after the run: name -> (numerator benchmark, denominator benchmark),
// the quotient divided by `scale` (for example the ratio of the two workloads' sizes).
void addRatio(const std::string& name, const std::string& numerator, const std::string& denominator,
              double scale = 1.0);

// A figure printed like a ratio: the benchmark's time divided by `scale`. A benchmark
// repeated (Repetitions) also has its median's time, under its name + "_median".
void addFigure(const std::string& name, const std::string& benchmark, double scale);

// Extra lines (memory, system calls) to print after the ratios.
void addNote(const std::string& line);

}  // namespace bench
