// The watch's findings as a person reads them (table and verdict) and as a
// script reads them (--json).
#include <cstdio>

#include "watch/watch.h"

namespace movra::doctor::watch {

namespace {

// What each kind of failure most likely means, and what to try.
constexpr const char* kCauses[kKindCount] = {
    "an intermittent line. Check the cable and the adapter's USB power, and try a lower baud "
    "rate.",
    "the controller or the adapter is slow at times. Check for a USB hub or a busy machine "
    "between them, and try a lower baud rate.",
    "noise or lost bytes on the line. Check the cable's length and shielding and its ground, "
    "keep it away from motor cables, and try a lower baud rate.",
    "another controller or axis shares the line. Give each controller on the line its own "
    "device number, and check axisX and axisY.",
    "the controller refused the command. Check that axisX and axisY name axes this controller "
    "has, and its firmware.",
};

// This table and kCauses are indexed by the numeric value of Kind, so their order must follow the
// enum. An entry left out would be a null pointer, which Verdict would then append to a string.
constexpr const char* kWhat[kKindCount] = {
    "got no answer",        "were answered after the driver's time-out",
    "got a garbled answer", "got another device's or axis's answer",
    "were refused",
};

// Two decimals below 10 ms and one from there on: 4.166 gives "4.17 ms", 12.34 gives "12.3 ms".
std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms < 10 ? "%.2f ms" : "%.1f ms", ms);
    return text;
}

std::string Fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Empty for Done and NotRun. Headline takes an empty result as the sign to go on to the failure
// counts, and has dealt with NotRun before it calls this.
std::string EndingSentence(const Summary& summary) {
    const std::string after = Grouped(static_cast<long>(summary.exchanges.size()));
    switch (summary.ending) {
        case Ending::LineLost:
            return "The line went away after " + after +
                   " exchanges: the port reported an error (the adapter pulled out, or the "
                   "controller's end hung up). Reconnect it and run the watch again.";
        case Ending::StoppedAnswering:
            return "The controller stopped answering after " + after +
                   " exchanges. Check its power and cable, then run the watch again.";
        default:
            return {};
    }
}

}  // namespace

std::string Grouped(long number) {
    const std::string digits = std::to_string(number < 0 ? -number : number);
    std::string out = number < 0 ? "-" : "";
    for (std::size_t at = 0; at < digits.size(); ++at) {
        // A comma goes in where the digits still to come are a multiple of three. For 1234567 that
        // is before index 1 (six left) and index 4 (three left), giving 1,234,567. The test for
        // index 0 keeps 123456 from starting with a comma.
        if (at > 0 && (digits.size() - at) % 3 == 0) {
            out += ',';
        }
        out += digits[at];
    }
    return out;
}

std::string Headline(const Summary& summary) {
    if (summary.ending == Ending::NotRun) {
        return "The line was not watched: " + summary.notRun + ".";
    }
    // An early end outranks the counts: a line that was lost is reported as lost even if exchanges
    // failed before. Those failures still show in Verdict, which adds a sentence for each kind
    // met.
    std::string ending = EndingSentence(summary);
    if (!ending.empty()) {
        return ending;
    }
    const long made = static_cast<long>(summary.exchanges.size());
    if (summary.Failed() == 0) {
        return "All " + Grouped(made) + " exchanges were answered in time: a clean line.";
    }
    return Grouped(summary.Failed()) + " of " + Grouped(made) +
           " exchanges failed: the driver will fail now and then on this line.";
}

std::string FloorNote(const Summary& summary) {
    const Latency latency = LatencyOf(summary);
    // A median of zero gives nothing to compare, so there is no note. As an example of the floor,
    // 12 bytes at 9600 baud and 10 bits each take 12.5 ms; a median of 1 ms is below that and
    // brings the note.
    if (summary.exchanges.empty() || latency.p50 <= 0 || latency.p50 >= WireMs(summary)) {
        return {};
    }
    return "The answers came faster than a serial line at " + std::to_string(summary.baudRate) +
           " baud can carry them: the port is no real serial line (a pseudo-terminal, a simulator, "
           "an emulated UART).";
}

// The headline comes first, then one line per kind with a count above zero, in table order, such
// as "12 of 1,000 exchanges got no answer: ..." with the cause after the colon.
std::vector<std::string> Verdict(const Summary& summary) {
    std::vector<std::string> lines{Headline(summary)};
    const std::string of = " of " + Grouped(static_cast<long>(summary.exchanges.size()));
    for (const KindRow& row : kKindRows) {
        const int count = summary.Count(row.kind);
        if (count == 0) {
            continue;
        }
        const std::size_t at = static_cast<std::size_t>(row.kind);
        std::string line = Grouped(count) + of + " exchanges " + kWhat[at] + ": " + kCauses[at];
        // These answers are counted among the other-device ones, hence "of them". They get a
        // sentence of their own because the read succeeded and the host saw no error.
        if (row.kind == Kind::OtherDevice && summary.usedByDriver > 0) {
            line += " The driver used " + Grouped(summary.usedByDriver) + " of them" +
                    " as its own answer: a wrong position or range reached the host.";
        }
        lines.push_back(line);
    }
    return lines;
}

std::string TextTable(const Summary& summary) {
    if (summary.ending == Ending::NotRun) {
        return "watch  " + Headline(summary) + "\n";
    }
    std::string out = "watch  " + summary.port + " at " + std::to_string(summary.baudRate) +
                      " baud, the driver's time-out " + std::to_string(summary.timeoutMs) + " ms\n";
    char line[160];
    // Pads the label to 36 columns so that the values line up. The longest failure label, with its
    // two spaces of indent, takes 35, so a longer one would push its value out of the column. The
    // buffer is shared between calls, and snprintf cuts a line that would not fit it.
    const auto row = [&](const std::string& label, const std::string& value) {
        std::snprintf(line, sizeof line, "  %-36s %s\n", label.c_str(), value.c_str());
        out += line;
    };
    row("exchanges", Grouped(static_cast<long>(summary.exchanges.size())));
    row("failed", Grouped(summary.Failed()));
    for (const KindRow& kind : kKindRows) {
        row("  " + std::string(kind.label), Grouped(summary.Count(kind.kind)));
    }
    const Latency latency = LatencyOf(summary);
    row("answer time p50 / p95 / p99",
        Ms(latency.p50) + " / " + Ms(latency.p95) + " / " + Ms(latency.p99));
    row("answer time max", Ms(latency.max));
    row("the wire's floor for the command", Ms(WireMs(summary)));
    if (const std::string note = FloorNote(summary); !note.empty()) {
        out += "  " + note + "\n";
    }
    out += "\n";
    for (const std::string& sentence : Verdict(summary)) {
        out += sentence + "\n";
    }
    return out;
}

std::string JsonObject(const Summary& summary) {
    const Latency latency = LatencyOf(summary);
    std::string failures;
    for (const KindRow& row : kKindRows) {
        // The separator goes before an item unless the list is still empty, so no comma trails.
        // The keys are the rows' ids, which scripts read; the labels are for people.
        failures += (failures.empty() ? "" : ", ") + Quoted(row.id) + ": " +
                    std::to_string(summary.Count(row.kind));
    }
    std::string verdict;
    for (const std::string& sentence : Verdict(summary)) {
        verdict += (verdict.empty() ? "" : ", ") + Quoted(sentence);
    }
    // Indexed by the value of Ending, so the order must follow that enum; a new ending needs its
    // name here too.
    const char* ending[] = {"done", "line-lost", "stopped-answering", "not-run"};
    return "{\"exchanges\": " + std::to_string(summary.exchanges.size()) +
           ", \"failed\": " + std::to_string(summary.Failed()) + ", \"failures\": {" + failures +
           "}, \"used_by_driver\": " + std::to_string(summary.usedByDriver) +
           ", \"latency_ms\": {\"p50\": " + Fixed(latency.p50) +
           ", \"p95\": " + Fixed(latency.p95) + ", \"p99\": " + Fixed(latency.p99) +
           ", \"max\": " + Fixed(latency.max) + "}, \"wire_ms\": " + Fixed(WireMs(summary)) +
           ", \"baud_rate\": " + std::to_string(summary.baudRate) +
           ", \"timeout_ms\": " + std::to_string(summary.timeoutMs) +
           ", \"seconds\": " + Fixed(summary.seconds) +
           ", \"ended\": " + Quoted(ending[static_cast<int>(summary.ending)]) + ", \"verdict\": [" +
           verdict + "]}";
}

}  // namespace movra::doctor::watch
