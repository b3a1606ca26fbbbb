// The fault sweep: every public path of the filter is run once to count and trace
// its kernel calls, then once per call with that call failing in each way it can.
// After every run: the result the failure calls for, an empty kernel ledger, no
// open file, saveFinish exactly once after saveStart, every global block unlocked
// and released, and after a failed page edit the file byte for byte as before.
//
// Prints the failing checks, then one line:
//   fault sweep: P paths, F faults injected, X checks failed
// and exits non-zero when X is not 0.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/Codes.h"
#include "kernel/Exports.h"
#include "kernel/Services.h"
#include "api/Api.h"
#include "api/LoadCall.h"
#include "api/Writes.h"
#include "orvkrnu/Callbacks.h"
#include "orvkrnu/Control.h"
#include "tests/SaveSupport.h"
#include "tests/Support.h"

namespace {

namespace fs = std::filesystem;
using orvkrnu::Service;
using orvkrnu::Transfer;

constexpr int Services = static_cast<int>(Service::Count);
// The load's read buffer: a size no header or palette has, so the decoder's reads stand out.
constexpr int32_t kStreamRead = 4093;
// A failure value of the kernel's own, which must come back unchanged where the code is passed on.
constexpr int32_t kKernelFailure = -77;

enum class Family { Info, Load, Raw, Save, Edit, Delete };

// What one run must return: the code, and the rule that makes it that code.
struct Expect {
    int32_t code;
    const char* rule;
    // A write the disk refused where the filter may not learn of it: any failure, or a
    // success with the failed write in the kernel's record, which the C++ API turns into
    // RC_WRITE (a run-length save's size patch, whose seek fails and skips it, while the
    // next call on the handle writes the bytes after all).
    bool seen = false;
    bool anyFailure = false;  // any failure code, never a success
};
Expect code(int32_t c, const char* rule) { return {c, rule}; }
Expect success(const char* rule) { return {RC_SUCCESS, rule}; }
Expect refused() { return {0, "a write the disk refused", true}; }
Expect failure(const char* rule) { return {0, rule, false, true}; }

// A seek to the end of the file in a page edit, by what its answer is used for: the
// code when the seek fails, and when it answers a position one byte further on (the
// file is then taken to be that long).
struct EndSeek {
    int32_t failed;
    int32_t longer;
    const char* rule;
};
// The length the journal would restore: nothing else uses it.
const EndSeek kJournalLength = {RC_READ, RC_SUCCESS, "the journal's length, which only a restore uses"};
// The tail to move towards the end: the file grows by the distance from where the end was answered.
const EndSeek kTailToGrow = {RC_READ, RC_SUCCESS, "the tail to move on, grown from the answered end"};
// The check that the file grew by the distance.
const EndSeek kGrown = {RC_WRITE, RC_WRITE, "the check that the file grew as written"};
// The tail to move towards the start: its length is known from the answer, so a byte past the end is read.
const EndSeek kTailToShrink = {RC_READ, RC_READ, "the tail to move back, read a byte past its end"};
// Where the page image is appended.
const EndSeek kAppendAt = {RC_WRITE, RC_SUCCESS, "where the page image goes, a byte further on"};
// The image goes to the end before the tail moves.
const std::vector<EndSeek> kInsertEnds = {kJournalLength, kAppendAt, kTailToGrow, kGrown};
const std::vector<EndSeek> kReplaceEnds = {kJournalLength, kAppendAt};
const std::vector<EndSeek> kDeleteEnds = {kJournalLength, kTailToShrink};

// What the baseline run did, in the counted window around the export.
struct Window {
    uint32_t counts[Services] = {};
    std::vector<Transfer> transfers;
    orvkrnu::WriteFailures failures;
};

using Run = std::function<int32_t(const orvkrnu::Fault*, Window&)>;

struct Path {
    std::string name;
    Family family;
    Run run;
    // Loads: the code each read outside the pixel stream gives when it fails, in order.
    std::vector<int32_t> reads = {};
    // Infos and loads: the code each seek gives when it fails, in order (the seeks to the
    // end aside, which seekTable decides). An examined seek
    // gives RC_SEEK; the position query before the pixel data only decides whether to
    // seek, so it gives success; an unexamined seek leaves the file where it stands, and
    // the code is what reading from there gives in the fixture (success for one that had
    // nowhere to move).
    std::vector<int32_t> seeks = {};
    // Edits: each seek to the end, in order (seeks from the start are decided by the
    // transfer they position).
    std::vector<EndSeek> ends = {};
    bool storedRows = true;  // loads: stored rows (RC_READ when the data stops), else run-length data
    bool rle = false;        // saves: run-length file, whose last two writes are best-effort size patches
    fs::path edited = {};    // edits: the file a failed edit must leave unchanged
    std::function<void()> prepare = {};  // before every run
};

template <typename F>
int32_t counted(const orvkrnu::Fault* fault, Window& window, F call) {
    orvkrnu::reset();
    orvkrnu::clearWriteFailures();
    if (fault != nullptr) orvkrnu::injectFault(*fault);
    const int32_t rc = call();
    for (int s = 0; s < Services; ++s) window.counts[s] = orvkrnu::calls(static_cast<Service>(s));
    window.transfers = orvkrnu::transfers();
    window.failures = orvkrnu::writeFailures();
    orvkrnu::clearFaults();
    return rc;
}

// ---- the runs: records built as the kernel builds them, the export in the counted window

Run infoRun(fs::path file, int32_t page) {
    return [file, page](const orvkrnu::Fault* fault, Window& w) {
        const std::u16string name = orv::widePath(file.string());
        const int32_t handle = krnFileOpen(name.c_str(), FILE_MODE_READ, FILE_ATTR_OPEN);
        auto record = std::make_unique<InfoRecord>();
        std::memset(record.get(), 0, sizeof *record);
        record->size = INFO_RECORD_SIZE;
        FileOptions options{};
        options.page = page;
        auto request = std::make_unique<InfoRequest>();
        std::memset(request.get(), 0, sizeof *request);
        request->file = handle;
        request->info = record.get();
        request->options = &options;
        request->infoFromMemory = orvkrnu::infoFromMemory;
        const int32_t rc = counted(fault, w, [&] { return fltInfo(request.get()); });
        krnFileClose(handle);
        return rc;
    };
}

// A load as orv::load builds it, reading the file in odd pieces.
std::unique_ptr<orv::LoadCall> loadCall(const fs::path& file, int32_t width, int32_t height, int32_t bits) {
    auto call = std::make_unique<orv::LoadCall>();
    orv::prepareLoad(*call, file.string(), width, height, bits);
    call->request.readBufferSize = kStreamRead;
    return call;
}

// `rows`: a target of that many rows in place of the picture's height.
Run loadRun(fs::path file, int32_t page, int32_t rows = 0) {
    return [file, page, rows](const orvkrnu::Fault* fault, Window& w) {
        const orv::FileInfo described = orv::info(file.string(), page);
        auto call = loadCall(file, described.width, rows > 0 ? rows : described.height, described.bitsPerPixel);
        call->info.format = described.format;
        call->options.page = page;
        const int32_t rc = counted(fault, w, [&] { return fltLoad(&call->request); });
        krnBitmapFree(&call->target);
        return rc;
    };
}

Run rawRun(fs::path file, orv::RawDescription d) {
    return [file, d](const orvkrnu::Fault* fault, Window& w) {
        auto call = loadCall(file, d.width, d.height, d.bitsPerPixel);
        orv::describeRaw(*call, d);
        LoadRequest& r = call->request;
        const int32_t rc = counted(fault, w, [&] { return fltLoad(&r); });
        krnBitmapFree(&call->target);
        return rc;
    };
}

// A save as orv::save builds it; `hooks` false takes the kernel's hooks away for the call.
Run saveRun(fs::path file, orv::Image image, int32_t format, int32_t bits, orv::SaveOptions options = {},
            bool hooks = true) {
    return [=](const orvkrnu::Fault* fault, Window& w) {
        BitmapDescriptor* source = orv::bitmapFromImage(image);
        const std::unique_ptr<orv::SaveCall> call = orv::saveCall(file.string(), source, format, bits, options);
        if (!hooks) orvkrnu::setHooks(nullptr, nullptr);
        const int32_t rc = counted(fault, w, [&] { return fltSave(&call->request); });
        orvkrnu::restoreDefaultHooks();
        orv::freeBitmap(source);
        return rc;
    };
}

Run deleteRun(fs::path file, int32_t page) {
    return [file, page](const orvkrnu::Fault* fault, Window& w) {
        const std::u16string name = orv::widePath(file.string());
        DeletePageRequest request{name.c_str(), page};
        return counted(fault, w, [&] { return fltDeletePage(&request); });
    };
}

// ---- the faults each service can suffer

struct Injection {
    int32_t value;
    const char* kind;
};

bool hasFailureResult(Service s) {
    switch (s) {
        case Service::BitmapInit: case Service::BitmapAllocate: case Service::BitmapCreate:
        case Service::LoadRow: case Service::LoadMaskHook: case Service::SaveMaskHook: case Service::SaveStart:
        case Service::SaveGetRow: case Service::SaveFinish: case Service::InfoFromMemory:
        case Service::LoadFromMemory: case Service::SaveToMemory: return true;
        default: return false;
    }
}

// Services whose result the filter does not look at: they are failed once, and the run must still succeed.
bool resultIgnored(Service s) {
    switch (s) {
        case Service::GetHookTable: case Service::BitmapFill: case Service::BitmapAccess: case Service::BitmapRelease:
        case Service::BitmapPutRow: case Service::BitmapGetRow: case Service::BitmapSetPalette:
        case Service::DefaultPalette: case Service::GlobalUnlock: case Service::MemCompare: return true;
        default: return false;
    }
}

// Services without a failure (krnFree, krnFileClose, krnMemSet, krnMemCopy, the handle
// services) and krnBitmapFree, whose failure would leave the kernel's own storage
// behind, are not failed.
std::vector<Injection> injections(Service s, const Transfer* t) {
    switch (s) {
        case Service::Alloc: return {{0, "null"}};
        case Service::GlobalLock: return {{0, "null"}};
        case Service::FileOpen: return {{-1, "-1"}};
        case Service::FileRead: {
            std::vector<Injection> out;
            if (t != nullptr && t->result > 0) out.push_back({t->result - 1, "one byte short"});
            if (t != nullptr && t->result > 1) out.push_back({0, "no bytes"});
            out.push_back({-1, "-1"});
            return out;
        }
        case Service::FileWrite:
            if (t != nullptr && t->count > 0) return {{t->count - 1, "one byte short"}, {-1, "-1"}};
            return {{-1, "-1"}};
        case Service::FileSeek: {
            std::vector<Injection> out = {{-1, "-1"}};
            if (t != nullptr && t->result >= 0) out.push_back({t->result + 1, "another position"});
            return out;
        }
        case Service::SystemWrite: return {{0, "refused by the disk"}};
        default: break;
    }
    if (hasFailureResult(s)) return {{0, "0"}, {kKernelFailure, "negative"}};
    if (resultIgnored(s)) return {{0, "0"}};
    return {};
}

// ---- what each failure must give, per family of paths

struct Baseline {
    Window window;
    std::map<std::pair<Service, uint32_t>, size_t> at;  // (service, nth) -> index in window.transfers
    std::map<uint32_t, size_t> loadRead;  // nth read -> index among the reads outside the pixel stream
    std::map<uint32_t, size_t> seekIndex;
    std::map<uint32_t, size_t> endIndex;  // nth seek -> index among the seeks to the end
};

const Transfer* transferOf(const Baseline& b, Service s, uint32_t nth) {
    auto it = b.at.find({s, nth});
    return it == b.at.end() ? nullptr : &b.window.transfers[it->second];
}

// Infos and loads seek to the end only to learn the length a PNG stream must fit in:
// without it nothing is allocated; a file answered to be longer still holds the stream.
Expect seekTable(const Path& p, const Baseline& b, uint32_t nth, int32_t value, const Transfer* t) {
    if (t->origin == SEEK_FROM_END)
        return value == -1 ? code(RC_READ, "the length a PNG stream is checked against")
                           : success("a longer file still holds the stream");
    return code(p.seeks.at(b.seekIndex.at(nth)), "seek (the path's seek table)");
}

Expect expectInfo(const Path& p, const Baseline& b, Service s, uint32_t nth, int32_t value, const Transfer* t) {
    switch (s) {
        case Service::Alloc: return code(RC_NO_MEMORY, "allocation");
        case Service::FileRead:
            // The 64-byte probe and the 16-byte entries are examined with missing bytes as zeros; in these
            // small fixtures the byte lost is never one of the fields used.
            if (value > 0 && (t->count == 64 || t->count == 16)) return success("short probe or entry, zero-filled");
            // The large-entry scan's block of directory entries: where it comes back short
            // or fails, the entries past what it gave are read one by one.
            if (t->before >= 6 && (t->before - 6) % 16 == 0 && t->count > 16 && t->count % 16 == 0)
                return success("block of entries, read again one by one");
            return code(RC_READ, "every read of fltInfo");
        case Service::FileSeek: return seekTable(p, b, nth, value, t);
        case Service::InfoFromMemory: return code(value, "infoFromMemory's value");
        default: return success("result not examined");
    }
}

Expect expectLoad(const Path& p, const Baseline& b, Service s, uint32_t nth, int32_t value, const Transfer* t) {
    switch (s) {
        case Service::FileOpen: return code(RC_OPEN_READ, "file not opened");
        case Service::Alloc: return code(RC_NO_MEMORY, "allocation");
        case Service::FileRead: {
            if (t->count == kStreamRead) {
                if (value > 0) return success("short pixel read: the buffered reader reads on");
                if (t->result <= 0) return success("read at the end of the data: -1 ends the stream as 0 does");
                if (p.storedRows) return code(RC_READ, "stored rows cut short");
                return success("run-length data never fails");
            }
            const size_t k = b.loadRead.at(nth);
            return code(p.reads.at(k), "header, palette, mask or PNG read (the path's read table)");
        }
        case Service::FileSeek: return seekTable(p, b, nth, value, t);
        case Service::BitmapInit:
        case Service::BitmapAllocate: return code(value, "mask bitmap's failure value");
        case Service::BitmapCreate: return code(RC_FAILURE, "loadFromMemory fails without its bitmap");
        case Service::LoadRow:
        case Service::LoadMaskHook:
        case Service::LoadFromMemory: return code(value, "callback or hook value");
        default: return success("result not examined");
    }
}

Expect expectSave(const Path& p, const Baseline& b, Service s, uint32_t nth, int32_t value, const Transfer* t) {
    switch (s) {
        case Service::Alloc: return code(RC_NO_MEMORY, "allocation");
        case Service::SaveMaskHook:
        case Service::BitmapCreate: return code(RC_NO_MEMORY, "no save mask");
        case Service::FileOpen:
            // An icon page saved where there is no file: the opens for writing and for reading
            // find none, and failing them changes nothing; the last open creates the file.
            if (nth < b.window.counts[static_cast<int>(Service::FileOpen)]) return success("an open that finds no file");
            return code(RC_OPEN, "file not created");
        case Service::FileWrite:
            if (p.rle && nth + 2 > b.window.counts[static_cast<int>(Service::FileWrite)])
                return success("size patches are best effort");
            return code(RC_WRITE, "short write");
        case Service::FileSeek:
            // A query where the file stands is the check that every write reached the file
            // (a run-length save's first also gives the length the size patches write).
            if (t->origin == SEEK_FROM_CURRENT)
                return value == -1 ? code(RC_WRITE, "the check that every write reached the file")
                                   : success("the check that every write reached the file, answered");
            return success("size patches are best effort");
        case Service::SaveStart:
        case Service::SaveGetRow:
        case Service::SaveToMemory: return code(value, "callback value");
        case Service::SaveFinish: return success("saveFinish's result is ignored");
        case Service::GlobalLock: return code(RC_NO_MEMORY, "no stream from GlobalLock");
        // The save asks before it closes the file whether every write reached it.
        case Service::SystemWrite: return p.rle ? refused() : code(RC_WRITE, "a write the disk refused");
        default: return success("result not examined");
    }
}

// The transfer a seek from the start positions: the next read or write of the baseline.
Service positioned(const Baseline& b, uint32_t nth) {
    for (size_t i = b.at.at({Service::FileSeek, nth}) + 1; i < b.window.transfers.size(); ++i)
        if (b.window.transfers[i].service != Service::FileSeek) return b.window.transfers[i].service;
    return Service::FileSeek;
}

// Page edits and deletions. Opens, reads, seeks and writes are all checked: -14 for the
// open, -7 for reads, -5 for writes; a seek from the start fails the transfer it
// positions, a seek to the end gives what the path's table says. Every failure must
// leave the file as it was (checked in Sweep::check).
Expect expectEdit(const Path& p, const Baseline& b, Service s, uint32_t nth, int32_t value, const Transfer* t) {
    switch (s) {
        case Service::FileOpen: return code(RC_OPEN, "a file that exists but does not open is left alone");
        // The header read too, whatever it stops at: the file holds more, so it is neither empty nor foreign.
        case Service::FileRead: return code(RC_READ, nth == 1 ? "a header read short of the file's length" : "short read");
        case Service::FileWrite: return code(RC_WRITE, "short write");
        case Service::FileSeek: {
            if (t->origin == SEEK_FROM_END) {
                const EndSeek& end = p.ends.at(b.endIndex.at(nth));
                return code(value == -1 ? end.failed : end.longer, end.rule);
            }
            // The last call of an edit asks where the file stands, only to learn whether the
            // kernel has every write in the file.
            if (t->origin == SEEK_FROM_CURRENT)
                return value == -1 ? code(RC_WRITE, "the check that every write reached the file")
                                   : success("the check that every write reached the file, answered");
            const Service next = positioned(b, nth);
            if (next == Service::FileRead) return code(RC_READ, "the seek before a read");
            if (next == Service::FileWrite) return code(RC_WRITE, "the seek before a write");
            return code(RC_SUCCESS, "a seek that positions nothing");
        }
        case Service::Alloc: return code(RC_NO_MEMORY, "allocation");
        case Service::SaveMaskHook:
        case Service::BitmapCreate: return code(RC_NO_MEMORY, "no save mask");
        case Service::SaveStart:
        case Service::SaveGetRow:
        case Service::SaveToMemory: return code(value, "callback value");
        case Service::SaveFinish: return success("saveFinish's result is ignored");
        case Service::GlobalLock: return code(RC_NO_MEMORY, "no stream from GlobalLock");
        // The kernel reports a write the disk refused at the next call on the handle, and the
        // edit fails there (a read with RC_READ, a write or a seek with RC_WRITE): it asks
        // before it reports success, so a refused write never passes as one.
        case Service::SystemWrite: return failure("a write the disk refused, seen by the edit itself");
        default: return success("result not examined");
    }
}

// ---- the sweep

struct Sweep {
    int paths = 0;
    int faults = 0;
    int failed = 0;

    std::vector<std::string> problems;  // of the run being checked

    void fail(const std::string& what) { problems.push_back(what); }

    // Counts and prints the problems of one run.
    void report() {
        for (const std::string& p : problems) {
            ++failed;
            std::printf("FAIL %s\n", p.c_str());
        }
        problems.clear();
    }

    // Ledger, files, save sessions, global blocks; returns the problems found.
    static std::string ledger() {
        std::string problems;
        for (const auto& b : orvkrnu::liveBlocks())
            problems += " live block of " + std::to_string(b.size) + " bytes from line " + std::to_string(b.line) + ";";
        if (orvkrnu::openFiles() != 0) problems += " " + std::to_string(orvkrnu::openFiles()) + " open files;";
        if (orvkrnu::lockedFiles() != 0) problems += " " + std::to_string(orvkrnu::lockedFiles()) + " locked files;";
        if (orvkrnu::liveBitmaps() != 0) problems += " " + std::to_string(orvkrnu::liveBitmaps()) + " live bitmaps;";
        if (orvkrnu::liveSaveSessions() != 0) problems += " save session left;";
        if (orvkrnu::liveGlobalBlocks() != 0) problems += " global block not released;";
        if (orvkrnu::lockedGlobalBlocks() != 0) problems += " global block locked;";
        if (orvkrnu::registeredHandles() != 0) problems += " handle still registered;";
        if (orvkrnu::badFrees() != 0) problems += " free of an unknown block;";
        return problems;
    }

    void check(const Path& p, const std::string& where, const Window& w, int32_t rc, const Expect& e,
               const Bytes* before) {
        const std::string at = p.name + ": " + where;
        const bool recorded = w.failures.writes + w.failures.closes > 0;
        const bool resultOk = e.seen         ? rc <= 0 || (rc == RC_SUCCESS && recorded)
                              : e.anyFailure ? rc <= 0
                                             : rc == e.code;
        if (!resultOk)
            fail(at + ": result " + std::to_string(rc) + ", expected " +
                 (e.seen         ? std::string("a failure, or the failed write in the kernel's record")
                  : e.anyFailure ? std::string("a failure")
                                 : std::to_string(e.code)) +
                 " (" + e.rule + ")");
        const std::string problems = ledger();
        if (!problems.empty()) fail(at + ": the kernel still holds:" + problems);
        const uint32_t starts = w.counts[static_cast<int>(Service::SaveStart)];
        const uint32_t finishes = w.counts[static_cast<int>(Service::SaveFinish)];
        if (finishes != (starts > 0 ? 1u : 0u))
            fail(at + ": saveFinish ran " + std::to_string(finishes) + " times after " + std::to_string(starts) +
                 " saveStart");
        if (before != nullptr && rc != RC_SUCCESS && readFile(p.edited) != *before)
            fail(at + ": the failed edit changed the file");
    }

    void sweep(const Path& p) {
        ++paths;
        if (p.prepare) p.prepare();
        Bytes original;
        const bool edit = p.family == Family::Edit || p.family == Family::Delete;
        if (edit) original = readFile(p.edited);
        Baseline b;
        orvkrnu::setTracing(true);
        const int32_t rc = p.run(nullptr, b.window);
        check(p, "baseline", b.window, rc, success("the run without a fault"), nullptr);
        report();
        if (rc != RC_SUCCESS) return;
        size_t reads = 0, seeks = 0, ends = 0;
        for (size_t i = 0; i < b.window.transfers.size(); ++i) {
            const Transfer& t = b.window.transfers[i];
            b.at[{t.service, t.nth}] = i;
            if (t.service == Service::FileRead && t.count != kStreamRead) b.loadRead[t.nth] = reads++;
            if (t.service == Service::FileSeek && t.origin != SEEK_FROM_END) b.seekIndex[t.nth] = seeks++;
            if (t.service == Service::FileSeek && t.origin == SEEK_FROM_END) b.endIndex[t.nth] = ends++;
        }
        const bool load = p.family == Family::Load || p.family == Family::Raw;
        const bool tables = load ? reads == p.reads.size() && seeks == p.seeks.size()
                            : p.family == Family::Info ? seeks == p.seeks.size()
                            : !edit || ends == p.ends.size();
        if (!tables) {
            fail(p.name + ": the path's tables name " + std::to_string(p.reads.size()) + " reads, " +
                 std::to_string(p.seeks.size()) + " seeks and " + std::to_string(p.ends.size()) +
                 " seeks to the end; the run made " + std::to_string(reads) + ", " + std::to_string(seeks) + " and " +
                 std::to_string(ends));
            report();
            return;
        }
        for (int si = 0; si < Services; ++si) {
            const Service s = static_cast<Service>(si);
            for (uint32_t nth = 1; nth <= b.window.counts[si]; ++nth) {
                const Transfer* t = transferOf(b, s, nth);
                for (const Injection& in : injections(s, t)) {
                    Expect e = success("");
                    switch (p.family) {
                        case Family::Info: e = expectInfo(p, b, s, nth, in.value, t); break;
                        case Family::Load:
                        case Family::Raw: e = expectLoad(p, b, s, nth, in.value, t); break;
                        case Family::Save: e = expectSave(p, b, s, nth, in.value, t); break;
                        case Family::Edit:
                        case Family::Delete: e = expectEdit(p, b, s, nth, in.value, t); break;
                    }
                    if (p.prepare) p.prepare();
                    ++faults;
                    Window w;
                    const orvkrnu::Fault fault{s, nth, in.value};
                    const int32_t got = p.run(&fault, w);
                    const std::string where = std::string(orvkrnu::serviceName(s)) + " call " + std::to_string(nth) + " " + in.kind;
                    check(p, where, w, got, e, edit ? &original : nullptr);
                    report();
                }
            }
        }
    }
};

// ---- the fixtures: small files built at literal offsets

Bytes rowsOf(size_t stride, size_t count, uint8_t seed = 1) {
    Bytes b;
    for (size_t y = 0; y < count; ++y)
        for (size_t x = 0; x < stride; ++x) b.push_back(static_cast<uint8_t>(seed + 3 * x + 5 * y));
    return b;
}

// Run-length rows of five pixels, three of them, and the end of the bitmap.
Bytes rleRows() { return {5, 0x12, 0, 0, 3, 0x34, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1}; }

Bytes threeIcons(uint16_t type) {
    return iconFile(type, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {32, 32, 0, 1, 24, iconImage(32, 32, 24)},
                           {16, 16, 16, 1, 4, iconImage(16, 16, 4)}});
}

orv::Image picture() {
    return colourImage(5, 3, [](int32_t x, int32_t y) { return (x + y) % 3 == 0 ? 0xFF0000u : (x % 2 ? 0x00FF00u : 0x2040FFu); });
}

orv::Image alphaPicture() {
    orv::Image image = picture();
    std::vector<uint8_t> rgba = orv::toRgba(image);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = static_cast<uint8_t>(i * 20);
    return orv::fromRgba(rgba, image.width, image.height);
}

std::vector<Path> paths(const fs::path& dir) {
    std::vector<Path> out;
    const int32_t F = RC_FORMAT, R = RC_READ, S = RC_SEEK, OK = RC_SUCCESS, FAIL = RC_FAILURE;
    auto file = [&](const std::string& name, const Bytes& bytes) {
        writeFile(dir / name, bytes);
        return dir / name;
    };

    // Files of every variant.
    const fs::path bmp8 = file("8.bmp", bmpFile(infoHeader({40, 5, 3, 8, 0, 0, 2835, 2835, 0}), palette(256), rowsOf(8, 3)));
    const fs::path os2v1 = file("os2v1.bmp", bmpFile(coreHeader(5, 3, 8), palette(256, 3), rowsOf(8, 3)));
    const fs::path os2v2 = file("os2v2.bmp", bmpFile(infoHeader({64, 5, 3, 8, 0, 0, 3780, 3780, 0}), palette(256), rowsOf(8, 3)));
    const fs::path array = file("array.bmp", bitmapArray(bmpFile(infoHeader({40, 5, 3, 8}), palette(256), rowsOf(8, 3))));
    Bytes icons = threeIcons(1);
    icons[6 + 16] = 0;  // a zero width byte: the large-entry scan reads that entry's header
    const fs::path icon = file("three.ico", icons);
    const fs::path cursor = file("three.cur", threeIcons(2));
    const fs::path pngIcon =
        file("png.ico", iconFile(1, {{8, 8, 2, 1, 1, iconImage(8, 8, 1)}, {16, 16, 0, 1, 32, pngStream(16, 16, true)}}));

    // Every seek of fltInfo is unexamined. The first, to the probe at offset 0, has nowhere
    // to move. Of the icon page: the entry (the 16 bytes behind the probe are taken for it,
    // and what they point at is no 40-byte header: RC_FAILURE), the PNG test (the next
    // entry is probed: no PNG, and the header seek then finds the image), the header (read
    // 8 bytes in: RC_FAILURE); then the large-entry scan: the block of directory entries,
    // and per entry the seek to where its own read would have ended, its PNG test and, for
    // a zero width byte, its header.
    struct InfoCase {
        std::string name;
        fs::path file;
        int32_t page;
        std::vector<int32_t> seeks;
    };
    const std::vector<InfoCase> infos = {
        {"BMP 40-byte header", bmp8, 1, {OK}},
        {"OS/2 1.x", os2v1, 1, {OK}},
        {"OS/2 2.x", os2v2, 1, {OK}},
        {"bitmap array", array, 1, {OK}},
        // page 2, then the scan: the block of entries (read behind page 2's header: RC_READ),
        // and per entry the seek to where its own read would have ended (nothing reads
        // there), its PNG test and, for entry 2, its header
        {"icon", icon, 2, {OK, FAIL, OK, FAIL, R, OK, OK, OK, OK, OK, OK, OK}},
        // cursors are not scanned
        {"cursor", cursor, 3, {OK, FAIL, OK, FAIL}},
        // the PNG entry: its directory entry (RC_READ), its PNG test (the stream read as a
        // header: RC_FAILURE), and the stream itself, read 8 bytes in and so short
        {"PNG icon entry", pngIcon, 2, {OK, R, FAIL, R}},
    };
    for (const InfoCase& c : infos)
        out.push_back({.name = "info " + c.name, .family = Family::Info, .run = infoRun(c.file, c.page), .seeks = c.seeks});

    // Loads: the reads outside the pixel stream and the seeks, as the load driver makes them.
    struct LoadCase {
        std::string name;
        Bytes bytes;
        int32_t page;
        std::vector<int32_t> reads;
        std::vector<int32_t> seeks;
        bool storedRows;
        int32_t targetRows = 0;
    };
    const std::vector<int32_t> bmpReads = {F, F, F, F, R}, deepReads = {F, F, F, F};
    // The return to the start after the signature (unexamined: the header is then read from
    // byte 2, RC_FORMAT), the seek to the info header (examined), the position query.
    const std::vector<int32_t> bmpSeeks = {F, S, OK};
    // signature, directory, entry, PNG probe, entry header, palette; the seeks: the return
    // to the start, the entry (unexamined: page 1's entry is read where the file stands,
    // and page 1 is loaded), the PNG probe (the next entry is probed: no PNG, and the
    // header seek finds the image), the header (read 8 bytes in: RC_FORMAT), the query.
    const std::vector<int32_t> iconSeeks = {F, OK, OK, F, OK};
    const std::vector<LoadCase> loads = {
        {"BMP 1-bit", bmpFile(infoHeader({40, 5, 3, 1}), palette(2), rowsOf(4, 3)), 1, bmpReads, bmpSeeks, true},
        {"BMP 4-bit", bmpFile(infoHeader({40, 5, 3, 4}), palette(16), rowsOf(4, 3)), 1, bmpReads, bmpSeeks, true},
        {"BMP 8-bit", readFile(bmp8), 1, bmpReads, bmpSeeks, true},
        {"BMP 16-bit", bmpFile(infoHeader({40, 5, 3, 16}), {}, rowsOf(12, 3)), 1, deepReads, bmpSeeks, true},
        {"BMP 24-bit top-down", bmpFile(infoHeader({40, 5, -3, 24}), {}, rowsOf(16, 3)), 1, deepReads, bmpSeeks, true},
        {"BMP 32-bit", bmpFile(infoHeader({40, 5, 3, 32}), {}, rowsOf(20, 3)), 1, deepReads, bmpSeeks, true},
        {"BMP 16-bit 5-6-5 masks", bmpFile(infoHeader({40, 5, 3, 16, 3}), bitMasks(0xF800, 0x7E0, 0x1F), rowsOf(12, 3)), 1,
         bmpReads, bmpSeeks, true},
        {"BMP 32-bit masks", bmpFile(infoHeader({40, 5, 3, 32, 3}), bitMasks(0xFF0000, 0xFF00, 0xFF), rowsOf(20, 3)), 1,
         bmpReads, bmpSeeks, true},
        // the query finds the file short of the pixel data: the seek there is examined
        {"BMP pixels past a gap", bmpFile(infoHeader({40, 5, 3, 24}), {}, rowsOf(16, 3), 90), 1, deepReads, {F, S, OK, S}, true},
        {"BMP RLE8", bmpFile(infoHeader({40, 5, 3, 8, 1}), palette(256), rleRows()), 1, bmpReads, bmpSeeks, false},
        {"BMP RLE4", bmpFile(infoHeader({40, 5, 3, 4, 2}), palette(16), rleRows()), 1, bmpReads, bmpSeeks, false},
        // a 12-byte header is not read again: no seek to it
        {"OS/2 1.x 8-bit", readFile(os2v1), 1, {F, F, F, R}, {F, OK}, true},
        {"OS/2 1.x 24-bit", bmpFile(coreHeader(5, 3, 24), {}, rowsOf(16, 3)), 1, {F, F, F}, {F, OK}, true},
        {"OS/2 2.x 8-bit", readFile(os2v2), 1, bmpReads, bmpSeeks, true},
        {"bitmap array", readFile(array), 1, {F, F, F, F, F, R}, bmpSeeks, true},
        {"icon 24-bit page 2", readFile(icon), 2, {F, F, F, R, F}, iconSeeks, true},
        {"icon 4-bit page 3", readFile(icon), 3, {F, F, F, R, F, R}, iconSeeks, true},
        // the rows past the target's are read for the mask behind them, and the last row
        // delivered waits for it in a copy
        {"icon 4-bit page 3 into a shorter target", readFile(icon), 3, {F, F, F, R, F, R}, iconSeeks, true, 2},
        // page 1's entry is where the file stands after the directory: its seek has nowhere to move
        {"cursor 1-bit page 1", readFile(cursor), 1, {F, F, F, R, F, R}, iconSeeks, true},
        // signature, directory, entry, PNG probe, the stream; the seeks: the return to the
        // start, the entry (page 1, a bitmap, is loaded), the PNG probe (the stream is then
        // read as an info header: RC_FORMAT), the stream (read 8 bytes in and so short)
        {"PNG icon entry", readFile(pngIcon), 2, {F, F, F, R, R}, {F, OK, F, R}, true},
    };
    for (const LoadCase& c : loads) {
        const fs::path f = file("load-" + std::to_string(out.size()), c.bytes);
        out.push_back({.name = "load " + c.name, .family = Family::Load, .run = loadRun(f, c.page, c.targetRows), .reads = c.reads,
                       .seeks = c.seeks, .storedRows = c.storedRows});
    }

    // The headerless formats.
    std::vector<PaletteEntry> grey(256);
    for (int i = 0; i < 256; ++i) grey[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
    struct RawCase {
        std::string name;
        Bytes bytes;
        orv::RawDescription d;
        bool storedRows;
    };
    Bytes gap(10, 0xEE);
    append(gap, rowsOf(8, 3));
    // The one seek, to the data, is unexamined; at an offset, the data is then read from
    // the start of the file, which holds enough bytes for every row.
    const std::vector<RawCase> raws = {
        {"headerless 8-bit at an offset", gap, {5, 3, 8, FMT_RAW_DIB, false, 10, grey, {}}, true},
        {"headerless RLE4", rleRows(), {5, 3, 4, FMT_RAW_RLE4, false, {}, {}, {}}, false},
        {"headerless RLE8 top-down", rleRows(), {5, 3, 8, FMT_RAW_RLE8, true, {}, {}, {}}, false},
        {"headerless 16-bit masks", rowsOf(12, 3), {5, 3, 16, FMT_RAW_BITFIELDS, false, {}, {}, std::array<uint32_t, 3>{0xF800, 0x7E0, 0x1F}}, true},
    };
    for (const RawCase& c : raws) {
        const fs::path f = file("raw-" + std::to_string(out.size()), c.bytes);
        out.push_back({.name = "load raw " + c.name, .family = Family::Raw, .run = rawRun(f, c.d), .seeks = {OK},
                       .storedRows = c.storedRows});
    }

    // Saves in every format and depth, the run-length fallbacks included.
    const std::vector<std::pair<int32_t, std::vector<int32_t>>> saves = {
        {FMT_BMP_WIN, {1, 4, 8, 16, 24, 32}}, {FMT_BMP_WIN_RLE, {4, 8, 1, 24}}, {FMT_BMP_OS2V1, {1, 4, 8, 24}},
        {FMT_BMP_OS2V2, {1, 4, 8, 24}},      {FMT_ICON, {1, 4, 8, 24, 32}},    {FMT_CURSOR, {1, 4, 8, 24, 32}},
    };
    for (const auto& [format, depths] : saves)
        for (const int32_t bits : depths) {
            const fs::path f = dir / ("save-" + std::to_string(out.size()));
            const bool rle = format == FMT_BMP_WIN_RLE && (bits == 4 || bits == 8);
            out.push_back({.name = "save " + std::string(orv::formatName(format)) + " " + std::to_string(bits) + "-bit",
                           .family = Family::Save, .run = saveRun(f, picture(), format, bits), .rle = rle});
        }
    out.push_back({.name = "save FMT_ICON 8-bit without the kernel's hooks", .family = Family::Save,
                   .run = saveRun(dir / "save-nohooks", alphaPicture(), FMT_ICON, 8, {}, false)});

    for (const int32_t bits : {1, 4, 8, 24, 32}) {
        const fs::path f = dir / ("save-" + std::to_string(out.size()));
        out.push_back({.name = "save FMT_ICON_LARGE " + std::to_string(bits) + "-bit", .family = Family::Save,
                       .run = saveRun(f, alphaPicture(), FMT_ICON_LARGE, bits)});
    }

    // A page saved into a file that is not there: a new file of one page.
    for (const int32_t format : {FMT_ICON, FMT_ICON_LARGE}) {
        const fs::path f = dir / ("missing-" + std::to_string(out.size()));
        out.push_back({.name = std::string("save ") + orv::formatName(format) + " page 2 where there is no file",
                       .family = Family::Save, .run = saveRun(f, alphaPicture(), format, 8, {2, SAVE_INSERT_PAGE, 0}),
                       .prepare = [f] { fs::remove(f); }});
    }

    // Page edits: insertions (which move the tail), replacements and additions, as bitmap and PNG pages.
    struct EditCase {
        std::string name;
        uint16_t type;
        int32_t format, bits;
        orv::SaveOptions options;
        const std::vector<EndSeek>& ends;
    };
    const std::vector<EditCase> edits = {
        {"insert page 1, FMT_ICON 8-bit", 1, FMT_ICON, 8, {1, SAVE_INSERT_PAGE, 0}, kInsertEnds},
        {"insert page 2, FMT_ICON_LARGE 32-bit", 1, FMT_ICON_LARGE, 32, {2, SAVE_INSERT_PAGE, 0}, kInsertEnds},
        {"insert page -1, FMT_ICON 1-bit", 1, FMT_ICON, 1, {-1, SAVE_INSERT_PAGE, 0}, kInsertEnds},
        {"replace page 2, FMT_CURSOR 4-bit", 2, FMT_CURSOR, 4, {2, SAVE_REPLACE_PAGE, 0}, kReplaceEnds},
        {"replace page 3, FMT_ICON 32-bit", 1, FMT_ICON, 32, {3, SAVE_REPLACE_PAGE, 0}, kReplaceEnds},
        {"replace page -1, FMT_ICON_LARGE 24-bit", 1, FMT_ICON_LARGE, 24, {-1, SAVE_REPLACE_PAGE, 0}, kReplaceEnds},
        // an addition is an insertion after the last page
        {"append as page 5, FMT_ICON 24-bit", 1, FMT_ICON, 24, {5, 0, 0}, kInsertEnds},
        {"append as page 4, FMT_ICON_LARGE 8-bit", 1, FMT_ICON_LARGE, 8, {4, 0, 0}, kInsertEnds},
    };
    for (const EditCase& c : edits) {
        const fs::path f = dir / ("edit-" + std::to_string(out.size()));
        const Bytes bytes = threeIcons(c.type);
        out.push_back({.name = "edit: " + c.name, .family = Family::Edit,
                       .run = saveRun(f, alphaPicture(), c.format, c.bits, c.options), .ends = c.ends, .edited = f,
                       .prepare = [f, bytes] { writeFile(f, bytes); }});
    }

    // Page deletion: first, middle and last page, of an icon and of a cursor.
    for (const auto& [type, page] : std::vector<std::pair<uint16_t, int32_t>>{{1, 1}, {1, 2}, {1, 3}, {2, 2}}) {
        const fs::path f = dir / ("delete-" + std::to_string(out.size()));
        const Bytes bytes = threeIcons(type);
        out.push_back({.name = std::string("delete page ") + std::to_string(page) + (type == 1 ? " of an icon" : " of a cursor"),
                       .family = Family::Delete, .run = deleteRun(f, page), .ends = kDeleteEnds, .edited = f,
                       .prepare = [f, bytes] { writeFile(f, bytes); }});
    }
    return out;
}

}  // namespace

int main() {
    TempDir dir;
    Sweep sweep;
    for (const Path& p : paths(dir.path())) sweep.sweep(p);
    std::printf("fault sweep: %d paths, %d faults injected, %d checks failed\n", sweep.paths, sweep.faults, sweep.failed);
    return sweep.failed == 0 ? 0 : 1;
}
