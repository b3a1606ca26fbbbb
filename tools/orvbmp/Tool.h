#pragma once

// What the parts of orvbmp share: the command table, the ways in for images and
// the save formats as an option's choices.

#include <cstdint>
#include <span>
#include <string>

#include "api/Image.h"
#include "tools/orvbmp/Options.h"

namespace orvbmp {

using Args = std::span<const std::string>;  // the arguments after the command name

struct Command {
    const char* name;      // "convert"
    const char* summary;   // one line: what it does
    const char* synopsis;  // its usage, a line a form, "orvbmp NAME ..." as a person types it
    const char* example;   // one command line that works
    int (*run)(Args args);  // the exit status: 0, 1 (a file failed) or 2 (a usage error)
};

// Every command, in the order the usage lists them.
std::span<const Command> commands();

int runInfo(Args args);
int runConvert(Args args);
int runPages(Args args);
int runSheet(Args args);

// Whether the file starts with the PNG signature.
bool isPngFile(const std::string& path);
// Reads a PNG file; a picture above the pixel limit names the option that sets it.
bool readPngFile(const std::string& path, orv::Image& image, std::string& error);
// Reads IMAGE: a PNG, or page `page` of any file the filter reads.
bool readSource(const std::string& path, int32_t page, orv::Image& image, std::string& error);

// The save formats by name, for --format; only those that hold pages when pagesOnly is set.
ChoiceList saveFormatChoices(bool pagesOnly, std::optional<int32_t>* to);

}  // namespace orvbmp
