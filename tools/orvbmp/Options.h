#pragma once

// One option parser for every command. A command describes its options in a
// table (name, kind of value, where the value goes, what the value must be), and
// parseArguments walks the arguments once against that table and the global
// options every command takes.
//
// An argument that starts with "--" is an option and its value, if it takes one,
// is the next argument whatever it looks like; "--" ends the options; a one-letter
// option ("-j") is one only where the table has it; everything else is an operand,
// kept in order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvbmp {

// The kinds of value, each with its destination.
struct Flag {
    bool* to;
};
struct Integer {  // a decimal int32_t, at least `min`, and one of `only` when that is not empty
    std::optional<int32_t>* to;
    int32_t min = INT32_MIN;
    std::span<const int32_t> only{};
};
struct Count {  // a positive decimal number of up to 64 bits
    std::optional<uint64_t>* to;
};
struct Text {
    std::optional<std::string>* to;
};
struct Choice {
    const char* name;
    int32_t value;
};
struct ChoiceList {  // one of the names; the destination gets its value
    std::vector<Choice> choices;
    std::optional<int32_t>* to;
};
struct Numbers {  // exactly `count` numbers between `separator`s, each within [min, max]
    size_t count;
    char separator;
    int base;  // 10, or 0 for C literals (0x1F, 017)
    int64_t min;
    int64_t max;
    std::optional<std::vector<int64_t>>* to;
};

struct Option {
    const char* name;  // "--page", or "-j"
    std::variant<Flag, Integer, Count, Text, ChoiceList, Numbers> value;
    std::string needs{};  // what a value must be, for the usage error: "a number"
};

// A word that, as the first operand, picks a second table of options for the
// arguments after it ("pages delete FILE --page N").
struct Verb {
    const char* name;
    std::span<const Option> options;
};

struct Parsed {
    std::vector<std::string> operands;
    const Verb* verb = nullptr;  // the verb given, if any
};

// Parses the arguments after the command name. On success applies the global
// options and returns nothing; otherwise returns the usage error, with nothing
// applied.
std::optional<std::string> parseArguments(std::span<const std::string> args, std::span<const Option> options,
                                          Parsed& parsed, std::span<const Verb> verbs = {});

// A command's tables, for the man page and the shell completion.
struct CommandTables {
    std::vector<Option> options;  // without a verb
    std::vector<Option> globals;  // those every command takes
    std::vector<std::pair<std::string, std::vector<Option>>> verbs;  // each verb and its table
};
// Runs a command (whose run starts with parseArguments, as every one does) for its
// tables only: parseArguments copies them out and returns a usage error, which
// usageError does not print while readingTables() is true.
void readTables(int (*run)(std::span<const std::string>), CommandTables& tables);
bool readingTables();

}  // namespace orvbmp
