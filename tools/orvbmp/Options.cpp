#include "tools/orvbmp/Options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "api/Api.h"
#include "orvkrnu/Control.h"
#include "tools/orvbmp/Messages.h"

namespace orvbmp {

namespace {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang 14, which builds the fuzzers, does not deduce an aggregate's arguments by itself.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// strtoll's syntax (leading blanks, a sign, the base's prefix), the whole text,
// and a value within [min, max]. long long rather than long: long is 32 bits on
// i686, where a value past it would come back clamped rather than refused.
bool parseNumber(const std::string& text, int base, int64_t min, int64_t max, int64_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, base);
    if (end == begin || *end != 0 || errno == ERANGE || v < min || v > max) return false;
    out = v;
    return true;
}

// Digits only, so that "-5" cannot wrap around to a huge limit.
bool parseCount(const std::string& text, uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (*end != 0 || errno == ERANGE || v == 0) return false;
    out = v;
    return true;
}

bool parseNumbers(const std::string& text, const Numbers& kind, std::vector<int64_t>& out) {
    out.clear();
    size_t start = 0;
    for (;;) {
        const size_t stop = text.find(kind.separator, start);
        int64_t v = 0;
        if (!parseNumber(text.substr(start, stop - start), kind.base, kind.min, kind.max, v)) return false;
        out.push_back(v);
        if (stop == std::string::npos) break;
        start = stop + 1;
    }
    return out.size() == kind.count;
}

// Stores the value of a valued option; the usage error when the text is not one.
std::optional<std::string> assign(const Option& option, const std::string& text) {
    const bool good = std::visit(
        Overloaded{
            [](const Flag&) { return false; },
            [&](const Integer& k) {
                int64_t v = 0;
                if (!parseNumber(text, 10, k.min, INT32_MAX, v)) return false;
                if (!k.only.empty() && std::ranges::find(k.only, v) == k.only.end()) return false;
                *k.to = static_cast<int32_t>(v);
                return true;
            },
            [&](const Count& k) {
                uint64_t v = 0;
                if (!parseCount(text, v)) return false;
                *k.to = v;
                return true;
            },
            [&](const Text& k) {
                *k.to = text;
                return true;
            },
            [&](const ChoiceList& k) {
                for (const Choice& c : k.choices)
                    if (text == c.name) {
                        *k.to = c.value;
                        return true;
                    }
                return false;
            },
            [&](const Numbers& k) {
                std::vector<int64_t> values;
                if (!parseNumbers(text, k, values)) return false;
                *k.to = std::move(values);
                return true;
            },
        },
        option.value);
    if (good) return std::nullopt;
    if (const Integer* k = std::get_if<Integer>(&option.value); k && !k->only.empty()) {
        int64_t v = 0;
        if (parseNumber(text, 10, k->min, INT32_MAX, v)) return valueOutOfRange(option.name, text, k->only);
    }
    return optionNeeds(option);
}

const Option* findOption(std::span<const Option> table, const std::string& name) {
    for (const Option& o : table)
        if (name == o.name) return &o;
    return nullptr;
}

const Verb* findVerb(std::span<const Verb> verbs, const std::string& name) {
    for (const Verb& v : verbs)
        if (name == v.name) return &v;
    return nullptr;
}

bool isOption(const std::string& arg) { return arg.size() > 2 && arg.compare(0, 2, "--") == 0; }

CommandTables* gTables = nullptr;  // set while readTables runs a command

std::vector<std::string> optionNames(std::span<const Option> table, std::span<const Option> globals) {
    std::vector<std::string> names{"--help"};
    for (std::span<const Option> t : {table, globals})
        for (const Option& o : t) names.emplace_back(o.name);
    return names;
}

std::vector<std::string> verbNames(std::span<const Verb> verbs) {
    std::vector<std::string> names;
    for (const Verb& v : verbs) names.emplace_back(v.name);
    return names;
}

// A first operand that is no verb but reads as a mistyped one ("pages reorder f.ico"),
// where the verbless form takes FILE alone: a name that does not exist, followed by
// more operands or close to a verb's.
bool mistypedVerb(const std::vector<std::string>& operands, std::span<const Verb> verbs) {
    if (verbs.empty() || operands.empty() || operands[0] == "-") return false;
    std::error_code ec;
    if (std::filesystem::symlink_status(orv::filePath(operands[0]), ec).type() != std::filesystem::file_type::not_found)
        return false;
    return operands.size() > 1 || !closest(operands[0], verbNames(verbs)).empty();
}

}  // namespace

void readTables(int (*run)(std::span<const std::string>), CommandTables& tables) {
    tables = {};
    gTables = &tables;
    run({});
    gTables = nullptr;
}

bool readingTables() { return gTables != nullptr; }

std::optional<std::string> parseArguments(std::span<const std::string> args, std::span<const Option> options,
                                          Parsed& parsed, std::span<const Verb> verbs) {
    // Options every command takes, gathered here and applied only once all arguments are good.
    std::optional<uint64_t> maxPixels, maxMemory;
    std::optional<int32_t> lockWait;
    bool quietly = false;
    const Option globals[] = {
        {"--max-pixels", Count{&maxPixels}, "a positive number"},
        {"--max-memory", Count{&maxMemory}, "a positive number of bytes"},
        {"--lock-wait", Integer{&lockWait, 0}, "a number of seconds, 0 or more"},
        {"-q", Flag{&quietly}},
        {"--quiet", Flag{&quietly}},
    };

    if (gTables != nullptr) {
        gTables->options.assign(options.begin(), options.end());
        gTables->globals.assign(std::begin(globals), std::end(globals));
        for (const Verb& v : verbs) gTables->verbs.emplace_back(v.name, std::vector<Option>(v.options.begin(), v.options.end()));
        return "reading the tables";
    }

    std::span<const Option> table = options;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A one-letter option ("-j 4") only where the command has it: anything else
        // starting with a single '-' stays an operand, as it always was.
        const bool shortOption = !optionsEnded && arg.size() == 2 && arg[0] == '-' && arg[1] != '-' &&
                                 (findOption(table, arg) != nullptr || findOption(globals, arg) != nullptr);
        if (!shortOption && (optionsEnded || !isOption(arg))) {
            if (!optionsEnded && parsed.verb == nullptr && parsed.operands.empty()) {
                if (const Verb* verb = findVerb(verbs, arg)) {
                    parsed.verb = verb;
                    table = verb->options;
                    continue;
                }
            }
            parsed.operands.push_back(arg);
            continue;
        }
        const Option* option = findOption(table, arg);
        if (option == nullptr) option = findOption(globals, arg);
        if (option == nullptr) return unknownOption(arg, optionNames(table, globals));
        if (const Flag* flag = std::get_if<Flag>(&option->value)) {
            *flag->to = true;
            continue;
        }
        if (i + 1 >= args.size()) return optionNeeds(*option);
        if (auto why = assign(*option, args[i + 1])) return why;
        ++i;
    }
    if (parsed.verb == nullptr && mistypedVerb(parsed.operands, verbs)) return unknownWord(parsed.operands[0], verbNames(verbs));
    // --max-pixels alone is the one limit, as it always was; with --max-memory both hold.
    if (maxPixels) orv::setMaxPixels(*maxPixels);
    if (maxPixels && !maxMemory) orv::setMaxMemory(0);
    if (maxMemory) orv::setMaxMemory(*maxMemory);
    if (lockWait) orvkrnu::setLockWait(static_cast<uint32_t>(std::min<int64_t>(int64_t{*lockWait} * 1000, UINT32_MAX)));
    if (quietly) setQuiet(true);
    return std::nullopt;
}

}  // namespace orvbmp
