// How the fake module shows notices and trace lines, the way the real module does on each system.
#ifndef MOVRA_HOST_FAKE_PLATFORM_H
#define MOVRA_HOST_FAKE_PLATFORM_H

#include <string>

namespace movra::fake {

enum class NoticeIcon { Error, Warning };

void Trace(const std::string& text);
// A null caption leaves the system's default caption.
void Notice(const char* caption, const std::string& text, NoticeIcon icon);

}  // namespace movra::fake

#endif
