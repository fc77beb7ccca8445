// What movra-host says about itself: --help, and the help action at the prompt.
#ifndef MOVRA_HOST_HELP_H
#define MOVRA_HOST_HELP_H

#include <string>

namespace movra::host {

// The whole --help text: usage, options, the files --observe-dir fills, the actions, the keys of
// the prompt, notices and exit statuses.
std::string FullHelp();

// What the help action shows: the actions and the keys of the prompt.
std::string PromptHelp();

}  // namespace movra::host

#endif
