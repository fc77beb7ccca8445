// The prompt on Windows: the console edits lines and recalls earlier ones (arrow keys, F7) by
// itself, so a plain line is read.

#include "platform.h"
#include "text.h"

namespace movra::host {

PromptReader::PromptReader() = default;
PromptReader::~PromptReader() = default;

std::optional<std::string> PromptReader::read(const char* prompt) {
    return readPlainLine(prompt);
}

void PromptReader::remember(const std::string&) {}

}  // namespace movra::host
