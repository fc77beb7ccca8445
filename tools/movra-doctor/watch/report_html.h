// --report FILE.html: the doctor's findings and the watch's figures as one
// self-contained page, to attach to a support request.  No script and no
// network: the drawings are inline SVG.
#pragma once

#include <string>
#include <vector>

#include "captured_notices.h"
#include "report.h"
#include "system.h"
#include "watch/watch.h"

namespace movra::doctor::watch {

struct HtmlInput {
    const Report& report;
    const Summary* watch;  // nullptr without --watch
    const std::vector<sys::Port>& ports;
    std::vector<TraceLine> trace;
};

std::string HtmlReport(const HtmlInput& input);

// Writes the page to `path`; false when it could not be written.
bool WriteHtmlReport(const std::string& path, const HtmlInput& input);

// `text` safe inside HTML text and attribute values: markup characters
// escaped, bytes that are not UTF-8 and control characters shown as U+FFFD.
std::string Html(const std::string& text);

}  // namespace movra::doctor::watch
