#pragma once

// Everything orvbmp tells a person, in one place: the usage, the usage errors and
// the words for failed loads and saves.

#include <cstdint>
#include <string>

#include "api/Formats.h"
#include "api/Api.h"
#include "tools/orvbmp/Options.h"

namespace orvbmp {

enum ExitStatus : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// The usage of every command, then the global options.
std::string usageText();

// "orvbmp: WHY" and the usage, on stderr; returns kExitUsage.
int usageError(const std::string& why);
// "orvbmp: MESSAGE" on stderr; returns kExitFailed.
int fail(const std::string& message);

std::string unknownOption(const std::string& arg);
std::string optionNeeds(const Option& option);  // "--page needs a number"
// The names of the choices: "none, rle4, rle8 or bitfields" with last = " or ".
std::string choiceNames(const ChoiceList& list, const char* last);

// "FILE: what went wrong (RC_NAME -9)"
std::string codeMessage(const std::string& file, int32_t code);
// Why describing a file failed.
std::string infoMessage(const std::string& file, const orv::FileInfo& info);
// What cannot be decoded of what a header gives: "a width of -5 pixels".
std::string problemText(const orv::ImageProblem& problem);
// Why a load failed; an image above the pixel limit says so, with its size, and an image
// that cannot be decoded says what of it.
std::string loadMessage(const std::string& file, const orv::LoadResult& result);
// Why a PNG could not be read: the reader's words, naming the option for a picture above the limit.
std::string pngReadMessage(const std::string& error, bool aboveLimit);
// Why listing the pages of a file failed.
std::string pagesMessage(const std::string& file, int32_t code);
// The file a save was refused or failed for, in words that name the rule.
std::string saveMessage(const std::string& file, const orv::SaveFormat& format, int32_t bits, int32_t code);
// Appended to a failed edit of an existing file.
inline constexpr const char* kFileUnchanged = ", the file is unchanged";

std::string paletteMessage(const std::string& file);
std::string replaceMessage(const std::string& file, const std::string& why);

}  // namespace orvbmp
