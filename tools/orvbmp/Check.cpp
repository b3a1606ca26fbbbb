// orvbmp check [--json] [--explain] [--for favicon|app] FILE...
// orvbmp fix FILE [OUT]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "api/Api.h"
#include "tools/orvbmp/IconFile.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Readers.h"
#include "tools/orvbmp/Streams.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

// These keys appear in the JSON output as "fact" and in the plain listing's "more pages with"
// line, so changing one changes what a script reading either output sees. The switch has no
// default, so a compiler that warns about unhandled enumerators can point out a Fact added without
// a key.
const char* factKey(Fact fact) {
    switch (fact) {
        case Fact::PngFile: return "png_file";
        case Fact::NotIcon: return "not_icon";
        case Fact::NoPages: return "no_pages";
        case Fact::DirectoryCut: return "directory_cut";
        case Fact::PngPage: return "png_page";
        case Fact::PngPage256: return "png_page_256";
        case Fact::Above256: return "above_256";
        case Fact::LyingSize: return "lying_size";
        case Fact::LyingDepth: return "lying_depth";
        case Fact::LyingBytes: return "lying_bytes";
        case Fact::OutsideFile: return "outside_file";
        case Fact::Overlap: return "overlap";
        case Fact::MaskMissing: return "mask_missing";
        case Fact::MaskMissing32: return "mask_missing_32";
        case Fact::AlphaZero: return "alpha_zero";
        case Fact::BadImage: return "bad_image";
        case Fact::PngAfterBitmap: return "png_after_bitmap";
        case Fact::DuplicateSize: return "duplicate_size";
        case Fact::FaviconSizes: return "favicon_sizes";
        case Fact::No256: return "no_256";
        case Fact::CursorNoHotspots: return "cursor_no_hotspots";
        case Fact::HotspotOutside: return "hotspot_outside";
        case Fact::CursorMask: return "cursor_mask";
        case Fact::Unreferenced: return "unreferenced";
    }
    // Reached only by a value outside the cases above; the caller then prints an empty key.
    return "";
}

// Used for JSON only; reasonText words the same three effects for people, so a new Effect needs a
// case in both.
const char* effectKey(Effect effect) {
    switch (effect) {
        case Effect::Note: return "note";
        case Effect::SkipsPage: return "skips_page";
        case Effect::Breaks: return "breaks";
    }
    return "";
}

// Pages count from 1 and 0 stands for the whole file: page 3 gives "page 3", page 0 gives "the
// file".
std::string where(const Finding& f) { return f.page > 0 ? "page " + std::to_string(f.page) : "the file"; }

// A reason as a person reads it under the family's verdict, for the pages it holds for.
std::string reasonText(const std::string& pages, const Rule& rule) {
    // `pages` arrives already joined, so one sentence covers several pages: "page 1, page 4
    // skipped: " and then the rule's why.
    switch (rule.effect) {
        case Effect::Note: return "note on " + pages + ": " + rule.why;
        case Effect::SkipsPage: return pages + " skipped: " + rule.why;
        case Effect::Breaks: return pages + " breaks it: " + rule.why;
    }
    return "";
}

std::string sourceText(const Rule& rule) {
    if (isHeld(rule)) {
        // A held rule names its reader by family, and the first reader of that family supplies the
        // name. If none matches, control falls through to the documented source below.
        for (const orv::IconReader& r : orv::iconReaders())
            if (r.family == rule.reader) return std::string("held: the tests run ") + r.name + " on a file with this fact";
    }
    return std::string("from the documented rule: ") + rule.source;
}

// The answer for a file check does not look at: one line, naming a bitmap file as one.
std::string notIconText(const std::string& path, const IconFile& file) {
    // The length parameter is 32 bits wide, so the size is clamped before the cast. The cast alone
    // would wrap: 4294967306 bytes would be passed as 10, while the clamp passes 4294967295. Any
    // offset other than 0 counts as a bitmap.
    const bool bitmap =
        BitmapHeaderOffset(file.bytes.data(), static_cast<uint32_t>(std::min<size_t>(file.bytes.size(), UINT32_MAX))) != 0;
    return path + ": not an icon or cursor file" + (bitmap ? " but a BMP bitmap" : "") + "; check reads icons and cursors only";
}

// An explicit --for wins over the file's name, and "--for any" therefore turns the guess below
// off.
Purpose purposeOf(const std::string& path, const std::optional<int32_t>& chosen) {
    if (chosen) return static_cast<Purpose>(*chosen);
    const std::string base = orv::pathText(orv::filePath(path).filename());
    // rfind with position 0 matches only at the start of the name, and case counts:
    // "img/favicon-32.ico" is a favicon, while "my-favicon.ico" and "Favicon.ico" are not. The
    // folder was dropped above, so its name has no say.
    return base.rfind("favicon", 0) == 0 ? Purpose::Favicon : Purpose::Any;
}

// The PNG test comes first because runCheck lets a PNG file through even when it has no directory;
// tested the other way round, it would be called no icon at all.
std::string kindLine(const IconFile& file) {
    if (file.pngFile) return "a PNG file";
    if (!file.directory) return "not an icon or cursor file";
    return std::string(file.cursor ? "cursor" : "icon") + ", " + std::to_string(file.images.size()) +
           (file.images.size() == 1 ? " page" : " pages");
}

// A fact found on many pages is said for the first few and counted for the rest: a few
// kilobytes of directory can hold 65535 entries.
constexpr size_t kPagesShown = 5;

// A verdict's reasons by rule, each with the findings it holds for, in the order met.
using RuleReasons = std::vector<std::pair<const Rule*, std::vector<const Finding*>>>;
// Reasons are grouped by the address of their Rule, so two equal rules stored apart would stay
// apart. The result holds pointers only, and must not outlive the rules and findings they point
// to.
RuleReasons byRule(const Verdict& v) {
    RuleReasons out;
    // Maps a rule to its index in `out`. Walking this map instead would list the rules by address,
    // not in the order met.
    std::map<const Rule*, size_t> at;
    for (const auto& [finding, rule] : v.reasons) {
        // out.size() is the index the new entry is about to get, and it is stored only when the
        // rule is new. Reasons with rules A, B, A store 0 and 1, and the third finds 0 again, so
        // its finding joins the first group.
        auto [it, fresh] = at.try_emplace(rule, out.size());
        if (fresh) out.push_back({rule, {}});
        out[it->second].second.push_back(finding);
    }
    return out;
}

void printHuman(const std::string& path, const IconFile& file, const std::vector<Finding>& findings,
                const std::vector<Verdict>& all, bool explain) {
    std::printf("%s: %s\n", shownName(path).c_str(), kindLine(file).c_str());
    std::map<Fact, size_t> said;
    for (const Finding& f : findings) {
        // Counted even when not printed, so `said` ends with the full total: 8 findings of one
        // fact print 5 lines, then "and 3 more pages".
        const size_t n = ++said[f.fact];
        if (n <= kPagesShown) std::printf("  %s: %s\n", where(f).c_str(), f.detail.c_str());
    }
    // Runs in the order of the Fact enumeration, not the order found, since `said` is a sorted
    // map.
    for (const auto& [fact, n] : said)
        if (n > kPagesShown) std::printf("  and %zu more pages with %s\n", n - kPagesShown, factKey(fact));
    for (const Verdict& v : all) {
        std::printf("  %-18s %s\n", readerName(v.reader), v.fine ? "fine" : "BREAKS");
        for (const auto& [rule, found] : byRule(v)) {
            // found[0] exists because byRule adds a finding to each group as soon as it creates
            // it.
            std::string pages = where(*found[0]);
            // Starts at 1, as the first page is already in the text. For 7 findings this names
            // five and the next line adds "and 2 more".
            for (size_t i = 1; i < found.size() && i < kPagesShown; ++i) pages += ", " + where(*found[i]);
            if (found.size() > kPagesShown) pages += " and " + std::to_string(found.size() - kPagesShown) + " more";
            std::printf("    %s\n", reasonText(pages, *rule).c_str());
            if (explain) std::printf("      %s\n", sourceText(*rule).c_str());
        }
        // A verdict can be bad with no rule behind it; without this line --explain would leave
        // BREAKS unexplained.
        if (!v.fine && explain && v.reasons.empty()) std::printf("    it reads no page of the file\n");
    }
}

void printJson(const std::string& path, const IconFile& file, const std::vector<Finding>& findings,
               const std::vector<Verdict>& all) {
    // True when no reader breaks, which is also the condition under which runCheck leaves the exit
    // status alone.
    bool ok = true;
    for (const Verdict& v : all) ok = ok && v.fine;
    std::string out = "{\"file\":" + jsonString(path) + ",\"ok\":" + (ok ? "true" : "false") +
                      ",\"kind\":" + jsonString(file.pngFile ? "png" : !file.directory ? "other" : file.cursor ? "cursor" : "icon") +
                      ",\"pages\":" + std::to_string(file.images.size()) + ",\"facts\":[";
    // Every finding is written here; the limit of kPagesShown applies to the plain listing only.
    for (size_t i = 0; i < findings.size(); ++i) {
        const Finding& f = findings[i];
        out += std::string(i ? "," : "") + "{\"fact\":" + jsonString(factKey(f.fact)) + ",\"page\":" +
               std::to_string(f.page) + ",\"detail\":" + jsonString(f.detail) + "}";
    }
    out += "],\"readers\":{";
    for (size_t i = 0; i < all.size(); ++i) {
        const Verdict& v = all[i];
        out += std::string(i ? "," : "") + jsonString(readerKey(v.reader)) + ":{\"fine\":" + (v.fine ? "true" : "false") +
               ",\"reasons\":[";
        // A reason a rule: the fact, the pages it holds for (0: the file), what it does.
        const RuleReasons reasons = byRule(v);
        for (size_t k = 0; k < reasons.size(); ++k) {
            const auto& [rule, found] = reasons[k];
            const bool held = isHeld(*rule);
            std::string pages;
            for (const Finding* f : found) pages += (pages.empty() ? "" : ",") + std::to_string(f->page);
            // "rule" carries the documented source and is present only when "held" is false, so a
            // reader of the JSON must treat it as optional.
            out += std::string(k ? "," : "") + "{\"fact\":" + jsonString(factKey(rule->fact)) + ",\"pages\":[" + pages +
                   "],\"effect\":" + jsonString(effectKey(rule->effect)) + ",\"why\":" + jsonString(rule->why) +
                   ",\"held\":" + (held ? "true" : "false") + (held ? "" : ",\"rule\":" + jsonString(rule->source)) + "}";
        }
        out += "]}";
    }
    out += "}}";
    std::printf("%s\n", out.c_str());
}

}  // namespace

// Each operand is checked even after an earlier one failed. The status becomes kExitFailed if a
// file cannot be read, is neither icon, cursor nor PNG, or has a verdict that is not fine, and no
// later file resets it.
int runCheck(Args args) {
    bool json = false, explain = false;
    // Stays empty without --for, which is what makes purposeOf look at the file's name.
    std::optional<int32_t> purpose;
    const Option options[] = {
        {"--json", Flag{&json}},
        {"--explain", Flag{&explain}},
        {"--for", ChoiceList{{{"favicon", static_cast<int32_t>(Purpose::Favicon)},
                              {"app", static_cast<int32_t>(Purpose::Application)},
                              {"any", static_cast<int32_t>(Purpose::Any)}},
                             &purpose},
         "favicon, app or any"},
    };
    Parsed parsed;
    if (auto why = parseArguments(args, options, parsed)) return usageError("check", *why);
    if (parsed.operands.empty()) return usageError("check", "check needs FILE");
    int status = kExitOk;
    for (const std::string& path : parsed.operands) {
        IconFile file;
        Failure why = readIconFile(path, iconReadLimit(), file);
        // A PNG file goes on to findFacts, which has a fact for it; only a file that is neither
        // PNG nor directory is turned away here.
        if (!why && !file.directory && !file.pngFile) why = notIconText(path, file);
        if (why) {
            // With --json the failure is printed as a JSON line of its own, so the output still
            // has one line for each operand.
            if (json)
                std::printf("{\"file\":%s,\"ok\":false,\"message\":%s}\n", jsonString(path).c_str(), jsonString(*why).c_str());
            else
                fail(*why);
            status = kExitFailed;
            continue;
        }
        const std::vector<Finding> findings = findFacts(file, purposeOf(path, purpose));
        const std::vector<Verdict> all = verdicts(file, findings);
        if (json)
            printJson(path, file, findings, all);
        else
            printHuman(path, file, findings, all, explain);
        for (const Verdict& v : all)
            if (!v.fine) status = kExitFailed;
    }
    return status;
}

// With one operand the file is edited in place; with two, the result goes to OUT.
int runFix(Args args) {
    Parsed parsed;
    if (auto why = parseArguments(args, {}, parsed)) return usageError("fix", *why);
    if (parsed.operands.empty() || parsed.operands.size() > 2)
        return usageError("fix", parsed.operands.empty() ? "fix needs FILE" : "unexpected " + parsed.operands[2]);
    const std::string& in = parsed.operands[0];
    const bool inPlace = parsed.operands.size() == 1;
    std::vector<std::string> changes;
    bool nothing = false;
    const std::string& shown = inPlace ? in : parsed.operands[1];  // the file the new bytes become
    IconFile file;
    std::vector<uint8_t> bytes;
    // Runs once on IN, and in place a second time on the copy. It overwrites `file`, `bytes`,
    // `changes` and `nothing`, so what is written and reported comes from the last run. Its
    // messages name IN whichever path was read.
    const auto fix = [&](const std::string& from) -> Failure {
        if (Failure why = readIconFile(from, iconReadLimit(), file)) return shownAs(*why, from, in);
        if (!file.directory) return in + ": not an icon or cursor file; nothing to fix";
        if (file.directoryCut) return in + ": the file ends inside its directory; nothing to fix";
        bytes.clear();
        // Without this the second run in place would add to the first run's changes, and each
        // would be printed twice.
        changes.clear();
        const Fixed fixed = fixLayout(file, iconReadLimit(), bytes, changes);
        // Relies on fixLayout having left its reason as the last entry of `changes`.
        if (fixed == Fixed::TooLarge) return in + ": " + changes.back();
        nothing = fixed == Fixed::Nothing;
        return std::nullopt;
    };
    // When nothing needs fixing, the bytes as read are written, which is how OUT becomes a plain
    // copy of IN.
    const auto write = [&](const std::string& to) { return writeBytes(to, shown, nothing ? file.bytes : bytes); };
    // A file that needs nothing is left alone, not rewritten the same. In place, the copy
    // being edited is read and fixed again: it is the file as it is now.
    Failure why = fix(in);
    // Only the in-place form skips writing; with OUT given, a file that needs nothing is still
    // written there.
    if (!why && !(nothing && inPlace))
        why = inPlace ? editCopy(in,
                               [&](const std::string& copy) -> Failure {
                                   // A failure here comes back through editCopy instead of going
                                   // on to the write, as the copy may no longer be the file the
                                   // first run read.
                                   if (Failure failed = fix(copy)) return failed;
                                   return write(copy);
                               })
                      : writeOutput(parsed.operands[1], write);
    if (why) return fail(*why);
    // Printed after the write has succeeded, so a failed run never lists changes that were not
    // made.
    for (const std::string& change : changes) std::printf("%s: %s\n", in.c_str(), change.c_str());
    if (nothing) std::printf("%s: nothing to fix%s\n", in.c_str(), inPlace ? "" : ", copied as it is");
    return kExitOk;
}

}  // namespace orvbmp
