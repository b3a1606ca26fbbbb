#pragma once

// Everything orvbmp tells a person, in one place: the help, the usage errors and
// the words for failed loads, saves and edits.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/Api.h"
#include "api/Formats.h"
#include "tools/orvbmp/Options.h"

namespace orvbmp {

struct Command;

enum ExitStatus : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// `orvbmp --help`: every command's usage, the global options and the commands' summaries.
std::string helpText();
// `orvbmp help COMMAND`: its usage, what each option does, an example.
std::string commandHelp(const Command& command);
// `orvbmp --version`.
std::string versionText();
// The manual page, in roff: the help of every command, as --help and help COMMAND print it.
std::string manPage();
// A bash completion script: the commands, each command's options and verbs, and the
// values of options that take names, from the commands' own tables.
std::string bashCompletion();

// Ends the run: flushes standard output and standard error and turns a write either
// of them failed (a full disk, a closed pipe) into a failure, said on standard error
// when that still works; returns the exit status.
int finishOutput(int status);

// "orvbmp: WHY" and "see orvbmp help COMMAND" (or "see orvbmp --help" without a
// command), on stderr; returns kExitUsage.
int usageError(const char* command, const std::string& why);
// "orvbmp: MESSAGE" on stderr; returns kExitFailed.
int fail(const std::string& message);
// "orvbmp: MESSAGE" on stderr, for something done that the user should know of;
// nothing under -q.
void warn(const std::string& message);
// -q (--quiet): nothing on stderr but errors.
void setQuiet(bool quiet);
bool quiet();
// The argument as it can be shown: the bytes that are not UTF-8 as \xHH.
std::string printable(const std::string& arg);

// The command being run, for messages that name it ("unknown word reorder after pages").
void setRunningCommand(const char* name);

// A file name as a message shows it: as it is, unless it holds control characters
// (a newline would split the message); then quoted as ls --quoting-style=shell-escape
// quotes it, 'a'$'\n''b.bmp', which also reads back in a shell as the name.
std::string shownName(const std::string& name);

// The candidates closest to a mistyped word (one edit or two, or the word as a
// prefix), for "did you mean"; empty when none is close.
std::vector<std::string> closest(const std::string& word, const std::vector<std::string>& candidates);
// "; did you mean X?" (or "X or Y"), or nothing when no candidate is close.
std::string didYouMean(const std::string& word, const std::vector<std::string>& candidates);
// "unknown command convrt; did you mean convert?"
std::string unknownCommand(const std::string& word, const std::vector<std::string>& commands);
// "unknown option --jsn; did you mean --json?"
std::string unknownOption(const std::string& arg, const std::vector<std::string>& options);
// "unknown word reorder after pages: it takes FILE alone, or one of insert, ..."
std::string unknownWord(const std::string& word, const std::vector<std::string>& verbs);
std::string optionNeeds(const Option& option);  // "--page needs a number"
// "--raw's BITS is 1, 2, 4, 8, 16, 24 or 32, not 3"
std::string rawDepthMessage(int64_t bits, std::span<const int32_t> allowed);
// "--bpp takes 1, 4, 8, 16, 24 or 32, not 7"
std::string valueOutOfRange(const char* option, const std::string& value, std::span<const int32_t> allowed);
// The names of the choices: "none, rle4, rle8 or bitfields" with last = " or ".
std::string choiceNames(const ChoiceList& list, const char* last);
// "--bpp does nothing for PNG output" and the like: an option the command would ignore.
std::string ignoredOption(const std::string& option, const std::string& why);

// "FILE: what went wrong (RC_NAME -9)"
std::string codeMessage(const std::string& file, int32_t code);
// "cannot open FILE: no such file", "...: it is a folder", "...: permission denied".
std::string openMessage(const std::string& file);
// Why describing a file failed.
std::string infoMessage(const std::string& file, const orv::FileInfo& info);
// What cannot be decoded of what a header gives: "a width of -5 pixels".
std::string problemText(const orv::ImageProblem& problem);
// " (cannot be decoded: a width of -5 pixels)", behind such a value in info's table.
std::string undecodableNote(const orv::ImageProblem& problem);
// Why a load failed; an image above the pixel limit says so, with its size, and an image
// that cannot be decoded says what of it.
std::string loadMessage(const std::string& file, const orv::LoadResult& result);
// Why a PNG could not be read: the reader's words, naming the option for a picture above the limit.
std::string pngReadMessage(const std::string& error, orv::Limit limit);
// Why listing the pages of a file failed.
std::string pagesMessage(const std::string& file, int32_t code);
// Pages `first` to `last` of a file whose directory the file cuts short, in the page table.
std::string missingEntriesMessage(int32_t first, int32_t last);
// The file a save was refused or failed for, in words that name the rule.
std::string saveMessage(const std::string& file, const orv::SaveFormat& format, int32_t bits, int32_t code);
// A bitmap file too large for the kernel's files, refused before it was written.
std::string fileSizeMessage(const std::string& file, const orv::SaveFormat& format, int32_t width, int32_t height,
                            int32_t bits);
// A write that fell short (RC_WRITE): a full disk says so.
std::string writeFailedMessage(const std::string& file);
// A run-length format asked for at a depth it has no run-length encoding for.
std::string runLengthMessage(const std::string& file, const orv::SaveFormat& format, int32_t bits);
// A page number the file does not have: "FILE: --page 9 is out of range; replace takes 1 to 2".
std::string pageRangeMessage(const std::string& file, int32_t page, int32_t last, const char* action);
std::string pageRangeMessage(const std::string& file, int32_t page, int32_t pages);
// A picture no icon or cursor page can hold.
std::string pageSizeMessage(const std::string& file, int32_t width, int32_t height);
// An insert into a file that holds as many pages as its directory can count.
std::string pageLimitMessage(const std::string& file);
std::string hotspotMessage(const std::string& file, const std::array<uint16_t, 2>& hotspot, int32_t width, int32_t height);
// Appended to a failed edit of an existing file.
inline constexpr const char* kFileUnchanged = ", the file is unchanged";
// "created m.ico with 1 page"
std::string createdMessage(const std::string& file, size_t pages);

// A name, or a part of it, longer than the system takes.
std::string pathTooLong();
std::string paletteMessage(const std::string& file);
std::string replaceMessage(const std::string& file, const std::string& why);
std::string writeMessage(const std::string& file, const std::string& why);
std::string editMessage(const std::string& file, const std::string& why);

}  // namespace orvbmp
