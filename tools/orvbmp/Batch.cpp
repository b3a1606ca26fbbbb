// convert --to F --out-dir DIR [--files-from LIST [-0]] [--json] [-j N] FILE...: many
// inputs on a pool of threads, for people and for the machines that run orvbmp by
// the million (xargs -P, GNU parallel, job arrays).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Api.h"
#include "kernel/Codes.h"
#include "tools/orvbmp/Batch.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/System.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <cwctype>
#endif

namespace orvbmp {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// An input of the batch: a name, or why the name itself cannot be used.
struct Input {
    std::string name;
    Failure refused;
    int32_t code = RC_FAILURE;  // the result a refused input reports
};

// What became of an input.
struct Outcome {
    std::vector<std::string> outputs;
    std::vector<std::string> failures;
    std::optional<int32_t> pages;   // the pages the input holds, once it was read
    std::optional<int32_t> result;  // the result, where the failure's words do not give it
};

// The signal that asks the batch to stop: it finishes the files under way, takes no
// more, and leaves no unfinished file behind.
std::atomic<int> gStopSignal{0};

// A second one ends the run at once, its unfinished files removed (sys::Uninterrupted).
void onStopSignal(int signal) { gStopSignal = signal; }

struct StopOnSignals {
    StopOnSignals() { sys::stopGracefully(onStopSignal); }
    ~StopOnSignals() { sys::stopGracefully(nullptr); }
};

// The names of a list: each ends in a newline (or NUL with -0); the last one's end may be missing.
Failure readList(const std::string& from, bool nul, const std::string& shown, std::vector<Input>& inputs) {
    std::string text;
    if (isStream(from)) {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        char chunk[64 * 1024];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, got);
        if (std::ferror(stdin)) return "cannot read the names from " + shown + ": " + orv::errnoText();
    } else {
        std::error_code ec;
        if (fs::is_directory(orv::filePath(from), ec)) return "cannot read the names from " + shown + ": it is a folder";
        std::ifstream in(orv::filePath(from), std::ios::binary);
        if (!in) return "cannot read the names from " + shown + ": " + orv::errnoText();
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return "cannot read the names from " + shown + ": " + orv::errnoText();
    }
    const char end = nul ? '\0' : '\n';
    size_t entry = 0;
    for (size_t at = 0; at < text.size();) {
        size_t stop = text.find(end, at);
        if (stop == std::string::npos) stop = text.size();
        Input input{text.substr(at, stop - at), std::nullopt, RC_OPEN_READ};  // a name that cannot be opened
        at = stop + 1;
        ++entry;
        const std::string where = (nul ? "name " : "line ") + std::to_string(entry) + " of " + shown;
        if (input.name.empty()) {
            input.refused = where + ": an empty name";
        } else if (!nul && input.name.find('\0') != std::string::npos) {
            input.refused = where + ": a name with a NUL byte in it (a list of NUL-separated names needs -0)";
        } else if (!orv::validUtf8(input.name)) {
            input.refused = printable(input.name) + " (" + where + ") is not valid UTF-8: orvbmp takes file names in UTF-8 only";
        }
        inputs.push_back(std::move(input));
    }
    return std::nullopt;
}

// The key under which two output names are the same file: the name itself, or on
// Windows, whose file systems ignore case, the name in capitals.
std::string sameFileKey(const std::string& stem) {
#if defined(_WIN32)
    std::wstring wide = orv::filePath(stem).wstring();
    for (wchar_t& c : wide) c = static_cast<wchar_t>(std::towupper(c));
    return orv::pathText(fs::path(wide));
#else
    return stem;
#endif
}

// The result code a failure message names ("... (RC_READ -7)"), or the code of what it
// describes: an image above a limit, a file that cannot be opened or written.
int32_t resultOf(const std::string& message) {
    static const std::map<std::string, int32_t> codes = [] {
        std::map<std::string, int32_t> byName;
        for (int32_t code = -400; code <= RC_SUCCESS; ++code)
            if (const char* name = orv::resultName(code); name[0] != 0) byName.emplace(name, code);
        return byName;
    }();
    for (size_t at = message.rfind("(RC_"); at != std::string::npos; at = at == 0 ? std::string::npos : message.rfind("(RC_", at - 1)) {
        const size_t end = message.find_first_of(" )", at + 1);
        const auto it = codes.find(message.substr(at + 1, end - at - 1));
        if (it != codes.end()) return it->second;
    }
    if (message.find("(--max-memory)") != std::string::npos || message.find("(--max-pixels)") != std::string::npos)
        return RC_NO_MEMORY;
    if (message.rfind("cannot open ", 0) == 0 || message.rfind("cannot read ", 0) == 0) return RC_OPEN_READ;
    if (message.rfind("cannot ", 0) == 0) return RC_WRITE;
    return RC_FAILURE;
}

std::string jsonLine(const std::string& file, const Outcome& o) {
    const bool ok = o.failures.empty();
    const int32_t result = ok ? RC_SUCCESS : o.result.value_or(resultOf(o.failures.front()));
    std::string outputs = "[";
    for (size_t i = 0; i < o.outputs.size(); ++i) outputs += (i > 0 ? "," : "") + jsonString(o.outputs[i]);
    std::string message = "null";
    if (!ok) {
        message.clear();
        for (const std::string& f : o.failures) message += (message.empty() ? "" : "; ") + f;
        message = jsonString(message);
    }
    return "{\"file\":" + jsonString(file) + ",\"outputs\":" + outputs + "],\"ok\":" + (ok ? "true" : "false") +
           ",\"result\":" + std::to_string(result) + ",\"result_name\":" + jsonString(orv::resultName(result)) +
           ",\"message\":" + message + ",\"pages\":" + (o.pages ? std::to_string(*o.pages) : "null") + "}\n";
}

// The one-line display on a terminal: files done of the total, failures and rate,
// redrawn a few times a second once the run has taken a second.
class Progress {
public:
    Progress(size_t total, bool shown) : total_(total), shown_(shown) {
        if (shown_) thread_ = std::thread([this] { loop(); });
    }
    ~Progress() { finish(); }
    void finished(bool failed) {
        ++done_;
        if (failed) ++failed_;
    }
    // Prints a line where the display is, which it clears first; false when the stream takes it no more.
    bool print(std::FILE* stream, const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex_);
        clearLine();
        return std::fputs(text.c_str(), stream) >= 0 && std::fflush(stream) == 0;
    }
    void finish() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        std::lock_guard<std::mutex> guard(mutex_);
        clearLine();
    }

private:
    void loop() {
        const Clock::time_point start = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; })) {
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (seconds < 1.0) continue;
            char line[160];
            std::snprintf(line, sizeof line, "\r%zu of %zu files, %zu failed, %.0f files/s\x1b[K", done_.load(), total_,
                          failed_.load(), static_cast<double>(done_.load()) / seconds);
            std::fputs(line, stderr);
            std::fflush(stderr);
            drawn_ = true;
        }
    }
    void clearLine() {
        if (!drawn_) return;
        std::fputs("\r\x1b[K", stderr);
        drawn_ = false;
    }

    const size_t total_;
    const bool shown_;
    std::atomic<size_t> done_{0}, failed_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

}  // namespace

int convertMany(const BatchRequest& request, const Writing& w) {
    std::vector<Input> inputs;
    for (const std::string& file : request.files) inputs.push_back({file, std::nullopt});
    if (request.filesFrom) {
        const std::string shown = isStream(*request.filesFrom) ? kStandardInput : *request.filesFrom;
        if (Failure why = readList(*request.filesFrom, request.nulSeparated, shown, inputs)) return fail(*why);
    }
    if (Failure why = makeFolder(request.dir)) return fail(*why);
    const std::string extension = extensionOf(w.kind);
    const fs::path dir = orv::filePath(request.dir);

    // Two inputs of the same name would write the same outputs: the later ones are refused.
    std::vector<Outcome> outcomes(inputs.size());
    std::vector<std::string> stems(inputs.size());
    std::map<std::string, size_t> firstOfName;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].refused) continue;
        stems[i] = orv::pathText(orv::filePath(inputs[i].name).stem());
        const auto [it, fresh] = firstOfName.emplace(sameFileKey(stems[i]), i);
        if (!fresh)
            inputs[i].refused = inputs[i].name + ": skipped, its output in " + request.dir + " is also " +
                                inputs[it->second].name + "'s";
    }

    const size_t count = std::max<size_t>(1, std::min<uint64_t>(std::max<uint64_t>(request.threads, 1), inputs.size()));
    // Each PNG encode compresses on threads of its own: together they keep to -j.
    orv::setPngThreads(static_cast<uint32_t>(std::max<uint64_t>(1, request.threads / count)));

    Progress progress(inputs.size(), errorIsTerminal() && !quiet());
    const StopOnSignals stopOnSignals;
#if !defined(_WIN32)
    // A reader of the JSON lines that goes away ends the run with a message, not a death by SIGPIPE.
    if (request.json) std::signal(SIGPIPE, SIG_IGN);
#endif
    std::atomic<bool> linesLost{false};
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < inputs.size() && gStopSignal == 0 && !linesLost; i = next++) {
            const Input& input = inputs[i];
            Outcome& o = outcomes[i];
            if (input.refused) {
                o.failures.push_back(*input.refused);
                o.result = input.code;
            } else if (request.allPages) {
                int32_t pages = 0;
                o.failures = convertAllPages(input.name, w, [&](int32_t p) { return numbered(dir, stems[i], p, extension); },
                                             &pages, &o.outputs);
                if (pages > 0) o.pages = pages;
            } else {
                const std::string out = orv::pathText(dir / orv::filePath(stems[i] + extension));
                int32_t pages = 0;
                if (Failure why = convertFile(input.name, request.page, out, w, &pages)) {
                    o.failures.push_back(*why);
                } else {
                    o.outputs.push_back(out);
                }
                if (pages > 0) o.pages = pages;
            }
            progress.finished(!o.failures.empty());
            if (request.json) {
                std::string errors;
                for (const std::string& f : o.failures) errors += "orvbmp: " + f + "\n";
                if (!errors.empty()) progress.print(stderr, errors);
                if (!progress.print(stdout, jsonLine(input.name, o))) linesLost = true;
            }
        }
    };
    // A flush of the disk for each small file would cost more than the conversions: the
    // new outputs are flushed together at the end, before the run reports them done.
    deferFlushes();
    std::vector<std::thread> pool;
    for (size_t t = 1; t < count; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    const Failure unflushed = flushDeferred();
    progress.finish();

    size_t failed = 0, converted = 0;
    for (const Outcome& o : outcomes) {
        if (!request.json)
            for (const std::string& message : o.failures) std::fprintf(stderr, "orvbmp: %s\n", message.c_str());
        if (!o.failures.empty()) ++failed;
        else if (!o.outputs.empty()) ++converted;
    }
    const int stopped = gStopSignal.exchange(0);
    if (linesLost)
        return fail(std::string("cannot write the JSON lines to ") + kStandardOutput + ": " +
                    "the program reading it closed it; stopped after " + std::to_string(converted + failed) + " of " +
                    std::to_string(inputs.size()) + " files");
    if (!quiet() || stopped != 0) {
        // The summary: on standard error when standard output carries the JSON lines.
        std::FILE* summary = request.json ? stderr : stdout;
        std::fprintf(summary, "converted %zu of %zu files into %s", converted, inputs.size(), shownName(request.dir).c_str());
        if (failed > 0) std::fprintf(summary, "; %zu failed", failed);
        if (stopped != 0)
            std::fprintf(summary, "; stopped by signal %d, %zu not converted", stopped, inputs.size() - converted - failed);
        std::fprintf(summary, "\n");
        std::fflush(summary);
    }
    if (unflushed) return fail(*unflushed);
    if (stopped != 0) {
#if !defined(_WIN32)
        // Ended by the signal, as it asked, so that a shell's loop around the run stops too.
        std::fflush(nullptr);
        std::signal(stopped, SIG_DFL);
        std::raise(stopped);
#endif
        return 128 + stopped;
    }
    return failed > 0 ? kExitFailed : kExitOk;
}

}  // namespace orvbmp
