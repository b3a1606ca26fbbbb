// Runs the benchmarks, then prints each figure as "ratio NAME VALUE" so runs can be compared.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/BenchSupport.h"

namespace bench {

namespace {

// Runs the registered benchmarks with a reporter that stores their times by name, then prints the
// queued notes and ratios. The queues and the time table are function-local statics, built on
// first call, so initialisers in other sources can add to them before main starts. A queued ratio
// holds only benchmark names; main looks the times up after the run and removes the temporary
// directory last.
struct Ratio {
    std::string name, numerator, denominator;
    double scale;
};

std::vector<Ratio>& ratios() {
    static std::vector<Ratio> r;
    return r;
}

std::vector<std::string>& notes() {
    static std::vector<std::string> n;
    return n;
}

// The process id keeps the files of two simultaneous runs apart.
std::filesystem::path& directory() {
    static std::filesystem::path d = std::filesystem::temp_directory_path() / ("orvbmp-bench-" + std::to_string(getpid()));
    return d;
}

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Every benchmark reports in ms.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                times()[run.benchmark_name()] = run.GetAdjustedRealTime();
            // A benchmark that reports aggregates only passes no iteration runs here, so its
            // median gets a key of its own, such as BM_LoadTallRows_median.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times()[run.run_name.function_name + "_median"] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

std::string picturePath(const std::string& name) {
    std::filesystem::create_directories(directory());
    return (directory() / name).string();
}

std::map<std::string, double>& times() {
    static std::map<std::string, double> t;
    return t;
}

void addRatio(const std::string& name, const std::string& numerator, const std::string& denominator, double scale) {
    ratios().push_back({name, numerator, denominator, scale});
}

void addFigure(const std::string& name, const std::string& benchmark, double scale) {
    ratios().push_back({name, benchmark, "", scale});
}

void addNote(const std::string& line) { notes().push_back(line); }

}  // namespace bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const std::string& line : bench::notes()) std::printf("%s\n", line.c_str());
    for (const auto& r : bench::ratios()) {
        auto n = bench::times().find(r.numerator);
        // A benchmark left out by a command-line filter has no time, so its line is dropped.
        if (n == bench::times().end()) continue;
        double denominator = 1.0;  // a figure has none
        if (!r.denominator.empty()) {
            auto d = bench::times().find(r.denominator);
            if (d == bench::times().end() || d->second <= 0) continue;
            denominator = d->second;
        }
        // With scale 1024, times of 2.048 and 0.002 ms give 1024 / 1024, printed as 1.00.
        std::printf("ratio %s %.2f\n", r.name.c_str(), n->second / denominator / r.scale);
    }
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing.
    std::filesystem::remove_all(bench::directory(), ec);
    return 0;
}
