// The prompt on Linux: libedit's line editing and history at a terminal, plain lines otherwise.
#include <editline/readline.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform.h"
#include "text.h"

namespace movra::host {

namespace {

// What Tab completes at the start of a word: the actions, with ':' where an argument follows.
constexpr std::array<std::string_view, 16> kActionWords{
    "open",  "close",   "count", "count:", "name:",   "usage:", "pos:", "range:",
    "move:", "settle:", "list",  "sleep:", "handle:", "help",   "quit", "handle:last",
};

char* nextActionWord(const char* text, int state) {
    static std::size_t next = 0;
    if (state == 0) {
        next = 0;
    }
    const std::string_view typed(text);
    while (next < kActionWords.size()) {
        const std::string_view word = kActionWords[next++];
        if (word.starts_with(typed)) {
            char* match = static_cast<char*>(std::malloc(word.size() + 1));
            if (match != nullptr) {
                std::memcpy(match, word.data(), word.size());
                match[word.size()] = '\0';
            }
            return match;
        }
    }
    return nullptr;
}

char** completeAction(const char* text, int, int) {
    rl_attempted_completion_over = 1;  // never file names
    char** matches = rl_completion_matches(text, nextActionWord);
    // A word that takes an argument goes on right after its ':'.
    const bool single = matches != nullptr && matches[1] == nullptr;
    const char append = single && std::string_view(matches[0]).ends_with(':') ? '\0' : ' ';
    rl_completion_append_character = static_cast<unsigned char>(append);
    return matches;
}

}  // namespace

PromptReader::PromptReader() : editing_(isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) {
    if (editing_) {
        rl_readline_name = "movra-host";
        rl_attempted_completion_function = completeAction;
        using_history();
    }
}

PromptReader::~PromptReader() = default;

std::optional<std::string> PromptReader::read(const char* prompt) {
    if (editing_) {
        char* line = readline(prompt);
        if (line == nullptr) {
            sayPartial("\n");
            return std::nullopt;
        }
        std::string text(line);
        std::free(line);
        return text;
    }
    return readPlainLine(prompt);
}

void PromptReader::remember(const std::string& line) {
    if (editing_ && line.find_first_not_of(" \t") != std::string::npos) {
        add_history(line.c_str());
    }
}

NoticeEcho::NoticeEcho() = default;
NoticeEcho::~NoticeEcho() = default;

}  // namespace movra::host
