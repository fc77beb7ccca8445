// The prompt on Windows: the console edits lines and recalls earlier ones (arrow keys, F7) by
// itself, so a plain line is read.

#include "platform.h"
#include "text.h"

namespace movra::host {

PromptReader::PromptReader(bool promptAlways)
    : showsPrompt_(promptAlways || StandardInputIsTerminal()) {}

PromptReader::~PromptReader() = default;

std::optional<std::string> PromptReader::Read(const char* prompt) {
    return ReadPlainLine(showsPrompt_ ? prompt : "");
}

void PromptReader::Remember(const std::string&) {}

}  // namespace movra::host
