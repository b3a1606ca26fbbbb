// What the build installs beside orvbmp: its manual page and its bash completion,
// both written from the command table and the commands' option tables, so that a
// new command or option shows in them as it shows in --help.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

namespace {

// Text set as it is, line by line: roff's escape character doubled, a line that would
// read as a request guarded, and hyphens as the minus sign people type.
std::string roffVerbatim(std::string_view text) {
    // The nf request keeps the text's own line breaks, and the fi at the end turns filling back on
    // for what follows.
    std::string out = ".nf\n";
    bool lineStart = true;
    for (char c : text) {
        // roff takes a dot or an apostrophe in the first column as a request and would not print
        // the line; the zero-width \& in front keeps it text, so ".x" goes out as "\&.x".
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        lineStart = c == '\n';
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // The closing request counts only at the start of a line, so text without a final newline gets
    // one. Empty text adds none, as lineStart is still true.
    if (!lineStart) out += '\n';
    return out + ".fi\n";
}

// One bash word list, quoted for a double-quoted string (the names hold no quotes).
std::string words(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& w : list) out += (out.empty() ? "" : " ") + w;
    return out;
}

// One arm of the script's case tables. The key must be spelled as the script builds $key at run
// time: the command, then one space and the verb once a verb was typed.
struct Completion {
    std::string key;  // "info", or "pages append" for a verb's table
    std::vector<Option> options;
};

}  // namespace

std::string manPage() {
    const std::string version = versionText();
    // versionText ends in a newline, which would break the request in two, so its last character
    // is cut. The empty argument leaves the date blank.
    std::string out = ".TH ORVBMP 1 \"\" \"" + version.substr(0, version.size() - 1) + "\" \"User Commands\"\n";
    const std::string help = helpText();
    const std::string title = help.substr(0, help.find('\n'));
    // NAME takes what follows the first ": " of helpText's first line, so that line has to keep
    // its "orvbmp: inspect, ..." form.
    out += ".SH NAME\norvbmp \\- " + title.substr(title.find(": ") + 2) + "\n";
    out += ".SH SYNOPSIS\n" + roffVerbatim(help.substr(help.find('\n') + 1));
    out += ".SH COMMANDS\n";
    for (const Command& c : commands()) out += ".SS " + std::string(c.name) + "\n" + roffVerbatim(commandHelp(c));
    return out;
}

std::string bashCompletion() {
    std::vector<std::string> first;
    for (const Command& c : commands()) first.emplace_back(c.name);
    for (const char* w : {"help", "version", "--help", "--version"}) first.emplace_back(w);

    std::vector<Completion> tables;
    std::string verbCases;
    for (const Command& c : commands()) {
        CommandTables t;
        readTables(c.run, t);
        t.options.insert(t.options.end(), t.globals.begin(), t.globals.end());
        tables.push_back({c.name, t.options});
        std::vector<std::string> verbs;
        for (auto& [verb, options] : t.verbs) {
            verbs.push_back(verb);
            // A verb's table gets the globals but not the command's own options, since the script
            // looks up only the longer key once it has seen a verb.
            options.insert(options.end(), t.globals.begin(), t.globals.end());
            tables.push_back({std::string(c.name) + " " + verb, options});
        }
        if (!verbs.empty()) verbCases += "        " + std::string(c.name) + ") verbs=\"" + words(verbs) + "\" ;;\n";
    }

    std::string optionCases, valueCases;
    for (const Completion& t : tables) {
        std::vector<std::string> names{"--help"};
        std::string numbers;
        for (const Option& o : t.options) {
            names.emplace_back(o.name);
            // A choice offers its names after the option. Flags take no value and text can be
            // anything, so neither gets an arm; the other kinds are gathered into one arm that
            // returns before options or verbs are offered.
            if (const ChoiceList* list = std::get_if<ChoiceList>(&o.value)) {
                std::vector<std::string> choices;
                for (const Choice& choice : list->choices) choices.emplace_back(choice.name);
                valueCases += "        \"" + t.key + " " + o.name + "\") COMPREPLY=($(compgen -W \"" + words(choices) +
                              "\" -- \"$cur\")); return 0 ;;\n";
            } else if (!std::holds_alternative<Flag>(o.value) && !std::holds_alternative<Text>(o.value)) {
                numbers += (numbers.empty() ? "\"" : "|\"") + t.key + " " + o.name + "\"";
            }
        }
        // A table without such options writes no arm, as one without a pattern would be a bash
        // syntax error.
        if (!numbers.empty()) valueCases += "        " + numbers + ") return 0 ;;\n";
        optionCases += "        \"" + t.key + "\") options=\"" + words(names) + "\" ;;\n";
    }

    // The order of the script matters: the first case sets $verbs, the loop then extends $key by a
    // verb it finds and clears $verbs so that verbs are not offered twice, and only then can "$key
    // $prev" and "$key" match the arms built above.
    return "# bash completion for orvbmp (written by orvbmp --bash-completion)\n"
           "_orvbmp() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} verbs= options= key i\n"
           "    COMPREPLY=()\n"
           "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
           "        COMPREPLY=($(compgen -W \"" + words(first) + "\" -- \"$cur\"))\n"
           "        return 0\n"
           "    fi\n"
           "    key=${COMP_WORDS[1]}\n"
           "    case $key in\n" + verbCases +
           "    esac\n"
           "    # The verb, when one came before the word completed.\n"
           "    for ((i = 2; i < COMP_CWORD; i++)); do\n"
           "        if [[ \" $verbs \" == *\" ${COMP_WORDS[i]} \"* ]]; then key=\"$key ${COMP_WORDS[i]}\"; verbs=; break; fi\n"
           "    done\n"
           "    case \"$key $prev\" in\n" + valueCases +
           "    esac\n"
           "    case \"$key\" in\n" + optionCases +
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    elif [ -n \"$verbs\" ]; then\n"
           "        COMPREPLY=($(compgen -W \"$verbs\" -- \"$cur\") $(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "    return 0\n"
           "}\n"
           "complete -o default -F _orvbmp orvbmp\n";
}

}  // namespace orvbmp
