#pragma once

// Standard input and output as files: "-" names standard input where a command
// reads a file, and standard output where it writes one.
//
// The kernel opens files by name, so what standard input holds is given a name:
// a regular file redirected in is read where it lies; anything else (a pipe, a
// socket) is copied into an unnamed temporary file (O_TMPFILE on Linux), which
// no kill can leave behind. An output to "-" is written into such a file and then
// copied to standard output.

#include <string>

#include "tools/orvbmp/Output.h"

namespace orvbmp {

// The name that stands for standard input or output.
inline constexpr const char* kStream = "-";
inline bool isStream(const std::string& name) { return name == kStream; }

// What messages call the two streams.
inline constexpr const char* kStandardInput = "standard input";
inline constexpr const char* kStandardOutput = "standard output";

// A path the kernel and the API can open that holds what standard input holds, read
// once for the run: the same path on every call. Fails for standard input that is a
// terminal or closed, or one that cannot be read or copied.
Failure standardInputPath(std::string& path);

// `message` with every mention of `path` put as `shown`, so that a failure with
// standard input names it rather than the temporary name it was given.
std::string shownAs(std::string message, const std::string& path, const std::string& shown);

// `message` with the name standard input is held under, once it is, put as "standard input".
std::string standardInputNamed(const std::string& message);

// A message about the output "-" in the words a person reads: "standard output".
std::string shownAsOutput(const std::string& message);

// Whether standard output or standard error is a terminal.
bool outputIsTerminal();
bool errorIsTerminal();

// Why "-" as OUT is refused before anything is done (binary data to a terminal), or nothing.
Failure checkStandardOutput();

// produce(temp) writes the whole output into `temp`, an empty temporary file; then
// its bytes go to standard output. A reader that closes the pipe early makes this a
// failure with a message, not a death by SIGPIPE.
Failure writeStandardOutput(const Produce& produce);

}  // namespace orvbmp
