#include "help_text.h"

#include <vector>

#include "control_vocabulary.h"
#include "faults.h"
#include "text.h"

namespace movra::sim {

namespace {

constexpr std::string_view kIndent = "  ";

// Appends the pieces separated by blanks, starting a new line indented to `indent` where the
// next piece would pass kHelpWidth; `column` is where the text written so far ends.
void AppendFilled(std::string& out, std::size_t column, const std::vector<std::string>& pieces,
                  std::size_t indent) {
    bool lineStart = true;
    for (const std::string& piece : pieces) {
        // A piece may end exactly at kHelpWidth: from column 90, a blank and 7 characters reach 98
        // and stay, while 8 would reach 99 and move to the next line. The first piece of a line is
        // written whatever its length, so one wider than the line runs over instead of leaving an
        // empty line.
        if (!lineStart && column + 1 + piece.size() > kHelpWidth) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            lineStart = true;
        }
        if (!lineStart) {
            out += ' ';
            ++column;
        }
        out += piece;
        column += piece.size();
        lineStart = false;
    }
    out += '\n';
}

std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    for (const std::string_view word : SplitWords(text)) {
        words.emplace_back(word);
    }
    return words;
}

// Without arguments no blank is added, so the form has no trailing blank.
std::string WithArguments(std::string_view name, std::string_view arguments) {
    return arguments.empty() ? std::string(name) : std::string(name) + " " + std::string(arguments);
}

}  // namespace

std::string HelpRow(std::string_view form, std::string_view description) {
    std::string out = std::string(kIndent) + std::string(form);
    // At least one blank must part form and description. A form of 21 characters makes 23 with the
    // indent and gets one blank; one of 22 makes 24, and its description moves to the next line.
    if (out.size() + 1 > kHelpColumn) {
        out += '\n';
        out.append(kHelpColumn, ' ');
    } else {
        out.append(kHelpColumn - out.size(), ' ');
    }
    AppendFilled(out, kHelpColumn, Words(description), kHelpColumn);
    return out;
}

std::string OptionForm(std::string_view verb, std::string_view arguments) {
    std::string values(arguments);
    // Only the argument names are changed, so the blank between the option and its value stays.
    for (char& c : values) {
        c = c == ' ' ? ',' : c;
    }
    return WithArguments("--" + std::string(verb), values);
}

std::string SettingOptionRows() {
    std::string rows;
    for (const ControlVerb& row : ControlVerbs()) {
        if (!row.optionHelp.empty()) {
            rows += HelpRow(OptionForm(row.verb, row.arguments), row.optionHelp);
        }
    }
    return rows;
}

std::string ControlVerbRows() {
    std::vector<std::string> settings;
    std::string rows;
    for (const ControlVerb& row : ControlVerbs()) {
        // An empty help text marks a verb that is listed among the settings instead of getting a
        // row.
        if (row.help.empty()) {
            // The bar belongs to the piece, so a wrapped line ends with it and the next one starts
            // with a verb.
            settings.push_back(WithArguments(row.verb, row.arguments) + " |");
        } else {
            rows += HelpRow(WithArguments(row.verb, row.arguments), row.help);
        }
    }
    // Calling back() on an empty vector is undefined, so this check must come before the resize
    // below.
    if (settings.empty()) {
        return rows;
    }
    // Cuts the two characters of " |".
    settings.back().resize(settings.back().size() - 2);  // no separator after the last
    std::string list(kIndent);
    AppendFilled(list, kIndent.size(), settings, kIndent.size());
    return list + HelpRow("", "as the options of the same name (AXIS 0 or \"all\": both axes)") +
           rows;
}

std::string FaultRows() {
    std::string rows;
    for (const FaultType& type : FaultTypes()) {
        rows += HelpRow(WithArguments(type.name, type.argumentForm), type.help);
    }
    return rows;
}

std::string ControlHelpAnswer() {
    std::vector<std::string> verbs;
    for (const ControlVerb& row : ControlVerbs()) {
        verbs.push_back(WithArguments(row.verb, row.arguments));
    }
    std::vector<std::string> faults;
    for (const FaultType& type : FaultTypes()) {
        faults.push_back(WithArguments(type.name, type.argumentForm));
    }
    return "ok commands: " + JoinWords(verbs, " | ") +
           "; FAULT is NAME [ARG] [skip=N] [count=M] [command=TEXT] [axis=N] with NAME [ARG] one "
           "of: " +
           JoinWords(faults, " | ") + " (see movra-sim --help)";
}

}  // namespace movra::sim
