// The prompt on Linux: libedit's line editing and history at a terminal, plain lines otherwise.
#include <editline/readline.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "actions.h"
#include "platform.h"
#include "text.h"

namespace movra::host {

namespace {

// libedit calls this repeatedly for one typed word, with state 0 at the first call. The static
// next keeps the place in the list between calls, so each call gives the following match and
// nullptr ends them.
char* NextActionWord(const char* text, int state) {
    static const std::vector<std::string> kWords = CompletionWords();
    static std::size_t next = 0;
    if (state == 0) {
        next = 0;
    }
    const std::string_view typed(text);
    while (next < kWords.size()) {
        const std::string& word = kWords[next++];
        if (word.starts_with(typed)) {
            // libedit frees each match.
            char* match = static_cast<char*>(std::malloc(word.size() + 1));
            if (match != nullptr) {
                std::memcpy(match, word.c_str(), word.size() + 1);
            }
            return match;
        }
    }
    return nullptr;
}

char** CompleteAction(const char* text, int, int) {
    rl_attempted_completion_over = 1;  // never file names
    char** matches = rl_completion_matches(text, NextActionWord);
    // A word that takes an argument goes on right after its ':'.
    const bool single = matches != nullptr && matches[1] == nullptr;
    // With several matches, matches[0] is only the start they share, so its ending counts only
    // when it stands alone. A '\0' makes libedit append nothing.
    const char append = single && std::string_view(matches[0]).ends_with(':') ? '\0' : ' ';
    rl_completion_append_character = static_cast<unsigned char>(append);
    return matches;
}

}  // namespace

PromptReader::PromptReader(bool promptAlways)
    : showsPrompt_(promptAlways || StandardInputIsTerminal()),
      editing_(StandardInputIsTerminal() && isatty(STDOUT_FILENO) == 1) {
    // Editing needs a terminal at both ends. With input from a terminal and output sent to a file,
    // Read takes plain lines and still shows the prompt.
    if (editing_) {
        rl_readline_name = "movra-host";
        rl_attempted_completion_function = CompleteAction;
        using_history();
    }
}

PromptReader::~PromptReader() = default;

std::optional<std::string> PromptReader::Read(const char* prompt) {
    if (editing_) {
        // The line is allocated by libedit and must be freed here once copied. Null means the end
        // of input, where the line feed closes the prompt's line.
        char* line = readline(prompt);
        if (line == nullptr) {
            SayPartial("\n");
            return std::nullopt;
        }
        std::string text(line);
        std::free(line);
        return text;
    }
    return ReadPlainLine(showsPrompt_ ? prompt : "");
}

void PromptReader::Remember(const std::string& line) {
    // Lines of only spaces and tabs, empty ones included, stay out of the history.
    if (editing_ && line.find_first_not_of(" \t") != std::string::npos) {
        add_history(line.c_str());
    }
}

}  // namespace movra::host
