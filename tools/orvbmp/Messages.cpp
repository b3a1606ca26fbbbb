/*
 * Builds the text orvbmp shows people: the help from the command table, usage errors with
 * suggestions for mistyped words, and explanations of failed loads, saves and edits. Functions
 * named for a message return it as a string; usageError, fail and warn print to standard error,
 * and finishOutput flushes both streams at the end and settles the exit status. The failure
 * messages go from the particular to the general: they test the causes they have words for, let
 * openMessage look at the file again when it could not be opened, and fall back on codeMessage,
 * which names the result code. Two pieces of state are shared: the quiet flag, read by warn, and
 * the running command's name, read by unknownWord.
 */
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Streams.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "kernel/Codes.h"
#include "layouts/Layouts.h"
#include "tools/orvbmp/Tool.h"

#ifndef ORV_VERSION
#error "the build passes the project's version as ORV_VERSION"
#endif

namespace orvbmp {

namespace {

// "a, b or c" with last = " or "
std::string joinWords(const std::vector<std::string>& words, const char* last) {
    std::string out;
    // The first word takes no separator even when it is also the last, so one word comes out bare
    // and two as "a or b", without a comma.
    for (size_t i = 0; i < words.size(); ++i) out += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
    return out;
}

// "1, 4, 8 or 24"
std::string joinDepths(const std::vector<int32_t>& depths, const char* last) {
    std::vector<std::string> words;
    for (int32_t d : depths) words.push_back(std::to_string(d));
    return joinWords(words, last);
}

// Lines of text, each after `first` on the first line and `next` on the others.
std::string indented(std::string_view lines, const char* first, const char* next) {
    std::string out;
    const char* prefix = first;
    while (!lines.empty()) {
        // A last line without a newline makes find return npos, which min turns into the length
        // left; the min at remove_prefix likewise keeps from stepping past the end. "a\nb" and
        // "a\nb\n" so give the same two lines.
        const size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        // An empty line stays empty instead of ending in blanks, but it still uses up `first`.
        if (!line.empty()) out.append(prefix);
        out.append(line).append("\n");
        prefix = next;
        lines.remove_prefix(std::min(end + 1, lines.size()));
    }
    return out;
}

// Shared by helpText and commandHelp. The defaults are plain text here (536870912 is 512 * 1024 *
// 1024), so a changed default has to be changed here too.
constexpr const char* kGlobalOptions =
    "every command takes --max-memory BYTES: the most pixel storage an image it loads may take (default\n"
    "536870912, 512 MiB; the jobs of a batch draw on one budget together), --max-pixels N: the most\n"
    "pixels (with it alone, the only limit), --lock-wait SECONDS: how long to wait for a file another\n"
    "program has open (default 10), and -q (--quiet): nothing on standard error but errors\n";

std::string plural(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

}  // namespace

// manPage cuts this text at its first newline, taking the title for NAME and the rest for
// SYNOPSIS, so the title has to stay alone on the first line.
std::string helpText() {
    std::string out = "orvbmp: inspect, convert and edit BMP, OS/2 bitmap, icon and cursor files\n\n";
    std::string synopses;
    for (const Command& c : commands()) synopses += std::string(c.synopsis) + "\n";
    // The synopses are joined first so that only the very first line gets "usage: "; the seven
    // blanks set the others under it.
    out += indented(synopses, "usage: ", "       ");
    out += kGlobalOptions;
    out += "\ncommands:\n";
    for (const Command& c : commands()) {
        std::string name = c.name;
        // Pads the name so that the summaries line up. resize also shortens, so a command's name
        // has to stay under ten characters to show whole and apart from its summary.
        name.resize(10, ' ');
        out += "  " + name + c.summary + "\n";
    }
    return out + "\nsee orvbmp help COMMAND for its options and an example; orvbmp --version prints the version\n";
}

std::string commandHelp(const Command& command) {
    std::string out = indented(command.synopsis, "usage: ", "       ");
    out += "\n" + std::string(command.summary) + "\n\n";
    out += indented(command.details, "  ", "  ");
    out += kGlobalOptions;
    return out + "\nexample:\n  " + command.example + "\n";
}

// manPage drops the last character of this, so the newline has to stay the one thing after the
// version.
std::string versionText() { return std::string("orvbmp ") + ORV_VERSION + "\n"; }

int finishOutput(int status) {
    // Cleared so that the reason printed below can only come from this flush and not from an
    // earlier call.
    errno = 0;
    // ferror catches a write that failed earlier in the run, when this fflush may have nothing
    // left to write and succeed. errno is then still 0 and the message goes out without a reason.
    const bool outFailed = std::fflush(stdout) != 0 || std::ferror(stdout);
    const std::string why = outFailed && errno != 0 ? ": " + orv::errnoText() : std::string();
    if (outFailed) std::fprintf(stderr, "orvbmp: cannot write to standard output%s\n", why.c_str());
    // Standard error comes second because the line above may just have written to it.
    const bool errFailed = std::fflush(stderr) != 0 || std::ferror(stderr);
    // Only a success is turned into a failure: a run that ends with kExitUsage keeps that status
    // even when the output failed.
    return (outFailed || errFailed) && status == kExitOk ? kExitFailed : status;
}

int usageError(const char* command, const std::string& why) {
    // While the option tables are being read, a command's complaint about its arguments is not
    // meant for the user, so only the status goes back.
    if (readingTables()) return kExitUsage;
    const std::string see = command ? std::string("orvbmp help ") + command : std::string("orvbmp --help");
    std::fprintf(stderr, "orvbmp: %s\nsee %s\n", why.c_str(), see.c_str());
    return kExitUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "orvbmp: %s\n", message.c_str());
    return kExitFailed;
}

namespace {
// Atomic, so that one thread may set it while another warns. Only warn obeys it; fail and
// usageError print regardless.
std::atomic<bool> gQuiet{false};
}  // namespace

void setQuiet(bool quiet) { gQuiet = quiet; }
bool quiet() { return gQuiet; }

void warn(const std::string& message) {
    if (!gQuiet) std::fprintf(stderr, "orvbmp: %s\n", standardInputNamed(message).c_str());
}

std::string printable(const std::string& arg) {
    std::string out;
    for (size_t i = 0; i < arg.size();) {
        const size_t n = orv::utf8Length(arg, i);
        // A length of 0 marks a byte that starts no valid sequence. Only that byte is escaped and
        // the scan goes on with the next, so good characters behind it survive: the byte FF
        // becomes the four characters \xff.
        if (n == 0) {
            char hex[8];
            // Without the cast a char above 7F could be negative and print as ffffffff, cut to the
            // buffer.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(arg[i]));
            out += hex;
            ++i;
        } else {
            out.append(arg, i, n);
            i += n;
        }
    }
    return out;
}

namespace {

// Only the pointer is kept, so the name has to outlive the later calls of unknownWord; null reads
// there as "the command".
const char* gRunningCommand = nullptr;

// The edits (insertions, deletions, substitutions and swaps of two neighbours) that
// turn one word into the other.
size_t editDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b, so row 0
    // and column 0 are pure insertions and deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // A swap counts as one edit instead of two substitutions: for "jsno" and "json" the
            // last cell takes d[2][2] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Strips the leading dashes, so that options and commands compare by their letters. The result
// points into the caller's string, and a word of dashes alone becomes empty.
std::string_view undashed(std::string_view word) {
    while (!word.empty() && word.front() == '-') word.remove_prefix(1);
    return word;
}

}  // namespace

void setRunningCommand(const char* name) { gRunningCommand = name; }

std::string shownName(const std::string& name) {
    // The cast keeps the bytes of UTF-8 characters, negative where char is signed, from counting
    // as below 0x20.
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    // Names with blanks or quotes but no control character also come back as they are, so the
    // result is not a shell word in general.
    if (std::none_of(name.begin(), name.end(), control)) return name;
    // As ls --quoting-style=shell-escape writes it: the text in single quotes, each
    // control character as $'\n' or $'\001' between them, a quote as \'.
    std::string out;
    // Tells whether a single-quoted run is open; it is closed before a quote or a control
    // character and opened again by the next plain one. The name it's followed by a tab becomes
    // 'it'\''s'$'\t'.
    bool open = false;
    for (char c : name) {
        if (control(c) || c == '\'') {
            if (open) out += '\'';
            open = false;
            if (c == '\'') {
                out += "\\'";
                continue;
            }
            static const char* const kNamed[] = {"\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            // Codes 7 to 13 index kNamed, whose order is that of the codes; the others take three
            // octal digits, so 7F gives $'\177'.
            out += std::string("$'") + (c >= 7 && c <= 13 ? kNamed[c - 7] : octal) + "'";
            continue;
        }
        if (!open) out += '\'';
        open = true;
        out += c;
    }
    if (open) out += '\'';
    return out;
}

std::vector<std::string> closest(const std::string& word, const std::vector<std::string>& candidates) {
    // Words this long (or as unlike) are something else, not a slip of the fingers; and
    // a candidate the word begins is what it meant ("--all" for "--all-pages").
    const std::string_view typed = undashed(word);
    // Also bounds the table editDistance builds for each candidate.
    if (typed.size() > 64) return {};
    std::vector<std::string> prefixed, near;
    // One more than the largest distance accepted, so the first near candidate sets it.
    size_t best = 3;
    std::vector<std::string_view> seen;  // "version" and "--version" are one suggestion
    for (const std::string& c : candidates) {
        const std::string_view name = undashed(c);
        if (std::ranges::find(seen, name) != seen.end()) continue;
        seen.push_back(name);
        // One letter would begin too many names, so a prefix needs two. A name equal to the word
        // is not a prefix match, as it has to be longer.
        if (typed.size() >= 2 && name.size() > typed.size() && name.compare(0, typed.size(), typed) == 0) {
            prefixed.push_back(c);
            continue;
        }
        const size_t d = editDistance(typed, name);
        // Besides the limit of two edits, less than half of the longer word may differ: "jsn" for
        // "json" passes with 2 * 1 < 4, while "ab" for "ac" fails with 2 * 1 >= 2.
        if (d == 0 || d > 2 || 2 * d >= std::max(typed.size(), name.size())) continue;
        // A closer candidate throws out those found so far, and equally close ones are kept
        // together in table order.
        if (d < best) near.clear(), best = d;
        if (d == best) near.push_back(c);
    }
    // Prefix matches win over near spellings, however close these are.
    return prefixed.empty() ? near : prefixed;
}

std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates) {
    const std::vector<std::string> near = closest(word, candidates);
    return near.empty() ? "" : "; did you mean " + joinWords(near, " or ") + "?";
}

std::string unknownCommand(const std::string& word, const std::vector<std::string>& commands) {
    return "unknown command " + word + didYouMean(word, commands);
}

std::string unknownOption(const std::string& arg, const std::vector<std::string>& options) {
    return "unknown option " + arg + didYouMean(arg, options);
}

std::string unknownWord(const std::string& word, const std::vector<std::string>& verbs) {
    const std::string command = gRunningCommand ? gRunningCommand : "the command";
    std::string near = didYouMean(word, verbs);
    // With nothing close, the message lists what the command takes instead, so it ends in a
    // suggestion or in the list, not both.
    if (near.empty()) near = ", which takes " + joinWords(verbs, " or ") + ", or FILE alone";
    return "unknown word " + word + " after " + command + near;
}

std::string rawDepthMessage(int64_t bits, std::span<const int32_t> allowed) {
    // The braces build a vector from the span's two iterators, as joinDepths takes a vector.
    return "--raw WIDTHxHEIGHTxBITS: headerless pixels are " + joinDepths({allowed.begin(), allowed.end()}, " or ") +
           " bits, not " + std::to_string(bits);
}

std::string valueOutOfRange(const char* option, const std::string& value, std::span<const int32_t> allowed) {
    return std::string(option) + " takes " + joinDepths({allowed.begin(), allowed.end()}, " or ") + ", not " + value;
}

std::string optionNeeds(const Option& option) { return std::string(option.name) + " needs " + option.needs; }

std::string choiceNames(const ChoiceList& list, const char* last) {
    std::vector<std::string> names;
    for (const Choice& c : list.choices) names.emplace_back(c.name);
    return joinWords(names, last);
}

std::string ignoredOption(const std::string& option, const std::string& why) { return option + " " + why; }

std::string codeMessage(const std::string& file, int32_t code) {
    const char* name = orv::resultName(code);
    // resultName gives an empty string for a code without a name, which then shows as "code" and
    // its number.
    return shownName(file) + ": " + orv::resultMeaning(code) + " (" + (name[0] ? name : "code") + " " + std::to_string(code) + ")";
}

std::string openMessage(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // This form of status reports errors through ec instead of throwing. The type none means the
    // look itself failed, so that case goes on to the open below, whose errno tells why.
    const fs::file_status status = fs::status(orv::filePath(file), ec);
    std::string why;
    if (status.type() == fs::file_type::not_found) {
        why = "no such file";
    } else if (status.type() == fs::file_type::directory) {
        why = "it is a folder";
    } else if (status.type() != fs::file_type::regular && status.type() != fs::file_type::none) {
        why = "it is not a regular file";  // a FIFO, a device: found by stat, never opened
    } else if (FILE* f = orv::openFile(file, "rb")) {
        std::fclose(f);
        // The file opens now, so the trouble lay in reading it.
        why = "it could not be read";
    } else {
        // Has to follow the failed open directly, before another call can change errno.
        why = orv::errnoText();
    }
    return "cannot open " + shownName(file) + ": " + why;
}

// The kernel opens a folder as it opens a file, and its first read fails.
bool isFolder(const std::string& file) {
    std::error_code ec;
    return std::filesystem::is_directory(file, ec);
}

std::string infoMessage(const std::string& file, const orv::FileInfo& info) {
    // A folder may come back with some other code, since opening it works and only reading fails,
    // so it is asked for separately to get the clearer words.
    if (info.openFailed || info.result == RC_OPEN_READ || isFolder(file)) return openMessage(file);
    return codeMessage(file, info.result);
}

std::string problemText(const orv::ImageProblem& problem) {
    switch (problem.kind) {
        case orv::ImageProblem::Kind::Width: return "a width of " + std::to_string(problem.value) + " pixels";
        case orv::ImageProblem::Kind::ByteSize:
            return "an image of " + std::to_string(problem.value) + " bytes, more than 32 bits can count";
    }
    // Reached only by a kind without a case. The switch has no default, so compilers that check
    // enum switches can point out a new kind.
    return "";
}

std::string undecodableNote(const orv::ImageProblem& problem) { return " (cannot be decoded: " + problemText(problem) + ")"; }

std::string loadMessage(const std::string& file, const orv::LoadResult& result) {
    // A bad header and an exceeded limit are told first, as they carry more detail than the result
    // code looked at below.
    if (result.problem) return shownName(file) + ": the header gives " + problemText(*result.problem) + " (RC_FORMAT -9)";
    if (result.aboveLimit)
        return pngReadMessage(shownName(file) + ": " + orv::limitDescription(result.limit, result.width, result.height, result.bitsPerPixel),
                              result.limit);
    if (result.result == RC_OPEN_READ || isFolder(file)) return openMessage(file);
    return codeMessage(file, result.result);
}

std::string pngReadMessage(const std::string& error, orv::Limit limit) {
    switch (limit) {
        // The option named is the one that raises the limit that was hit; loadMessage uses this
        // too, just for that ending.
        case orv::Limit::Pixels: return error + " (--max-pixels)";
        case orv::Limit::Storage: return error + " (--max-memory)";
        case orv::Limit::Addressable:  // no option raises that
        case orv::Limit::None: break;
    }
    return error;
}

std::string pagesMessage(const std::string& file, int32_t code) {
    // For a page listing a format error means that the file is no icon or cursor file, which says
    // more than the code's general meaning.
    if (code == RC_FORMAT) return shownName(file) + ": not an icon or cursor file (RC_FORMAT)";
    if (code == RC_OPEN_READ || isFolder(file)) return openMessage(file);
    return codeMessage(file, code);
}

std::string missingEntriesMessage(int32_t first, int32_t last) {
    const std::string code = " (RC_READ " + std::to_string(RC_READ) + ")";
    if (first == last) return "page " + std::to_string(first) + ": the file ends before its directory entry" + code;
    return "pages " + std::to_string(first) + " to " + std::to_string(last) +
           ": the file ends before their directory entries" + code;
}

std::string saveMessage(const std::string& file, const orv::SaveFormat& format, int32_t bits, int32_t code) {
    // Has to come before the general depth message, which has the same code: a format with
    // encodedDepths is run-length encoded, and its message can name the --bpp values that work.
    if (code == RC_BITS_PER_PIXEL && !format.encodedDepths.empty()) return runLengthMessage(file, format, bits);
    if (code == RC_BITS_PER_PIXEL)
        return shownName(file) + ": " + format.name + " files take " + joinDepths({format.depths.begin(), format.depths.end()}, " or ") +
               " bits per pixel, not " + std::to_string(bits) + " (RC_BITS_PER_PIXEL)";
    // A maxSide of 0 stands for no limit of the format's own; a range error then falls through to
    // codeMessage.
    if (code == RC_RANGE && format.maxSide != 0)
        return shownName(file) + ": " + format.name + (format.pages ? " entries" : " files") + " are at most " +
               std::to_string(format.maxSide) + " pixels wide and high (RC_RANGE)";
    if (code == RC_OPEN) return "cannot create " + shownName(file) + " (RC_OPEN)";
    if (code == RC_WRITE) return writeFailedMessage(file);
    return codeMessage(file, code);
}

// LeastFileBytes gives a lower bound, hence "at least". The "2 GiB - 1" is fixed text beside
// MAX_FILE_BYTES, so the two have to change together.
std::string fileSizeMessage(const std::string& file, const orv::SaveFormat& format, int32_t width, int32_t height,
                            int32_t bits) {
    return file + ": a " + std::to_string(width) + " x " + std::to_string(height) + " picture at " + std::to_string(bits) +
           " bits per pixel makes a " + format.name + " file of at least " +
           std::to_string(LeastFileBytes(format.code, width, height, bits)) + " bytes; a bitmap file holds at most " +
           std::to_string(MAX_FILE_BYTES) + " (2 GiB - 1), as far as the kernel's 32-bit file offsets reach (RC_RANGE)";
}

std::string writeFailedMessage(const std::string& file) {
    // The kernel says only that a write fell short; the usual reason is a disk that is
    // full, which the space left on it shows (the unfinished file is gone by now).
    constexpr uintmax_t kNearlyFull = 1 << 20;
    std::error_code ec;
    const std::filesystem::path folder = orv::filePath(file).parent_path();
    // A bare name such as out.bmp has an empty parent path, so the current folder is asked
    // instead.
    const std::filesystem::space_info space = std::filesystem::space(folder.empty() ? "." : folder, ec);
    // Anything under 1 MiB counts as full, not just 0, because removing the unfinished file has
    // given some space back. When the space cannot be read, or there is enough, only the code is
    // reported.
    if (!ec && space.available < kNearlyFull)
        return shownName(file) + ": the disk is full (" + std::to_string(space.available) + " bytes free) (RC_WRITE " +
               std::to_string(RC_WRITE) + ")";
    return codeMessage(file, RC_WRITE);
}

std::string runLengthMessage(const std::string& file, const orv::SaveFormat& format, int32_t bits) {
    std::string options;
    // Runs backwards so that the last depth listed is proposed first: depths 4 and 8 give "--bpp 8
    // or --bpp 4". The list must not be empty, or the advice would end at "give"; saveMessage
    // checks that before it calls.
    for (auto it = format.encodedDepths.rbegin(); it != format.encodedDepths.rend(); ++it)
        options += (options.empty() ? "--bpp " : " or --bpp ") + std::to_string(*it);
    return shownName(file) + ": " + format.name + " is run-length encoded only at " +
           joinDepths({format.encodedDepths.begin(), format.encodedDepths.end()}, " or ") + " bits per pixel, not " +
           std::to_string(bits) + "; give " + options;
}

// Here the caller sets the upper end for its action; the overload below derives its wording from
// the file's page count.
std::string pageRangeMessage(const std::string& file, int32_t page, int32_t last, const char* action) {
    return shownName(file) + ": --page " + std::to_string(page) + " is out of range; " + action + " takes 1 to " + std::to_string(last);
}

std::string pageRangeMessage(const std::string& file, int32_t page, int32_t pages) {
    const std::string range = pages == 1 ? "the file holds one image" : "the file has pages 1 to " + std::to_string(pages);
    return shownName(file) + ": --page " + std::to_string(page) + " is out of range; " + range;
}

std::string pageSizeMessage(const std::string& file, int32_t width, int32_t height) {
    return shownName(file) + ": the picture is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; icon and cursor pages are at most 256 x 256";
}

std::string pageLimitMessage(const std::string& file) {
    // UINT16_MAX is 65535, the most that the 16-bit count in an icon directory can hold.
    return shownName(file) + ": an icon or cursor file holds at most " + std::to_string(UINT16_MAX) +
           " pages, and this one has them all (RC_RANGE)";
}

std::string hotspotMessage(const std::string& file, const std::array<uint16_t, 2>& hotspot, int32_t width, int32_t height) {
    return shownName(file) + ": the hot spot " + std::to_string(hotspot[0]) + "," + std::to_string(hotspot[1]) + " lies outside the " +
           std::to_string(width) + " x " + std::to_string(height) + " picture (--hotspot takes 0,0 to " +
           std::to_string(width - 1) + "," + std::to_string(height - 1) + ")";
}

std::string createdMessage(const std::string& file, size_t pages) {
    return "created " + shownName(file) + " with " + plural(pages, "page", "pages");
}

std::string pathTooLong() { return "its name is longer than the system's limit for a file name or a path"; }

std::string paletteMessage(const std::string& file) {
    return shownName(file) + ": no palette entries (4 bytes each: blue, green, red, 0)";
}

std::string replaceMessage(const std::string& file, const std::string& why) { return "cannot replace " + shownName(file) + ": " + why; }

std::string writeMessage(const std::string& file, const std::string& why) { return "cannot write " + shownName(file) + ": " + why; }

// The reason goes behind the colon as given, so an ending such as kFileUnchanged has to be part of
// it already.
std::string editMessage(const std::string& file, const std::string& why) { return "cannot edit " + shownName(file) + ": " + why; }

}  // namespace orvbmp
