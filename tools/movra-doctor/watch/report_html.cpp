/*
 * Builds the doctor's report as one HTML string and writes it to disk. HtmlReport puts the page
 * together from small helpers that return finished markup: the verdict box, the watch section when
 * a watch was asked for, then checks, settings, ports and trace. Tag wraps its content without
 * escaping it, so text from elsewhere has to pass through Html first. The watch section draws two
 * inline SVG pictures from the Summary, a histogram of answer times and a timeline of failures.
 * The failure kinds take their colours and labels from kKindRows, which keeps legends and marks in
 * step.
 */
#include "watch/report_html.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <movra/version.h>

namespace movra::doctor::watch {

namespace {

// The class names here are the ones the helpers below write into their tags, so a rename has to be
// made in both places. The raw string ends at the first closing parenthesis followed by a double
// quote, a pair the CSS must therefore never contain.
constexpr const char* kStyle = R"(
:root{--ok:#1e8449;--warn:#b9770e;--fail:#b03a2e;--ink:#1c2833;--soft:#5d6d7e;--line:#d5d8dc}
*{box-sizing:border-box}
body{font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);
 margin:0 auto;max-width:62rem;padding:1.2rem}
h1{font-size:1.5rem;margin:0 0 .2rem}h2{font-size:1.15rem;margin:1.6rem 0 .5rem;
 border-bottom:2px solid var(--line);padding-bottom:.2rem}
.meta{color:var(--soft);margin:0 0 1rem}
.verdict{border-left:.45rem solid var(--ok);background:#eafaf1;padding:.7rem 1rem;margin:1rem 0}
.verdict.warn{border-color:var(--warn);background:#fef5e7}
.verdict.fail{border-color:var(--fail);background:#fdedec}
.verdict p{margin:.25rem 0}.verdict p:first-child{font-weight:600}
.scroll{overflow-x:auto}
table{border-collapse:collapse;width:100%;margin:.3rem 0}
th,td{text-align:left;padding:.3rem .5rem;border-bottom:1px solid var(--line);vertical-align:top}
th{background:#f4f6f7;font-weight:600}td.n{text-align:right;font-variant-numeric:tabular-nums}
.check{border:1px solid var(--line);border-radius:.3rem;padding:.5rem .8rem;margin:.5rem 0;
 break-inside:avoid}
.check h3{font-size:1rem;margin:0}.badge{display:inline-block;min-width:3.2rem;text-align:center;
 border-radius:.2rem;color:#fff;font-size:.8rem;padding:.05rem .3rem;margin-right:.4rem}
.b-ok{background:var(--ok)}.b-warn{background:var(--warn)}.b-FAIL{background:var(--fail)}
.b-skip{background:var(--soft)}
.check ul{margin:.3rem 0;padding-left:1.2rem}.fix{color:var(--fail)}
.notice{background:#f8f9f9;border:1px dashed var(--line);padding:.3rem .5rem;white-space:pre-wrap}
svg{width:100%;height:auto;display:block;margin:.4rem 0}
.chart{overflow-x:auto}.chart svg{min-width:34rem}
svg text{font:11px system-ui,sans-serif;fill:var(--ink)}
pre{background:#f8f9f9;border:1px solid var(--line);padding:.5rem;font-size:12px;
 white-space:pre-wrap;word-break:break-all}
.figures{display:grid;grid-template-columns:repeat(auto-fit,minmax(13rem,1fr));gap:0 1.5rem}
@media (max-width:40rem){body{padding:.6rem;font-size:14px}th,td{padding:.25rem .3rem}}
@media print{body{max-width:none;padding:0;font-size:11pt}.scroll,.chart{overflow:visible}
 .chart svg{min-width:0}
 h2{break-after:avoid}.check,svg,table{break-inside:avoid}pre{font-size:8pt}
 .verdict,.badge,th{print-color-adjust:exact;-webkit-print-color-adjust:exact}}
)";

// Shared by the legend and the histogram bars so that the two match; the failure kinds bring their
// own colours in kKindRows.
constexpr const char* kAnsweredColour = "#27ae60";

// Length in bytes of the UTF-8 sequence that starts at `at`, or 0 when the bytes there do not form
// one. The lead byte gives the length and the following bytes must have the form 10xxxxxx. E2 82
// AC gives 3, while E2 82 at the end of the text gives 0. `at` must be below text.size().
std::size_t Utf8Length(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead < 0xE0 ? 2
                               : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5 ? 4
                                                             : 0;
    // This has to come before the loop, which reads up to length - 1 bytes past `at` and relies on
    // their being inside the text.
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// Fixed-point text for figures and SVG coordinates: Number(3.14159) gives 3.14 and Number(3.14159,
// 0) gives 3. snprintf cuts the result at 31 characters rather than run past the buffer.
std::string Number(double value, int decimals = 2) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%9.3f", seconds);
    return text;
}

// Neither content nor attributes are escaped here, which is what lets tags nest. Callers pass
// plain text through Html first and write attributes complete with their quotes, as in class="n".
std::string Tag(const std::string& name, const std::string& content,
                const std::string& attributes = "") {
    return "<" + name + (attributes.empty() ? "" : " " + attributes) + ">" + content + "</" + name +
           ">";
}

// The suffix for the verdict box's class. Any level other than Fail and Warn falls to ok, the
// box's plain green look.
std::string LevelClass(Level level) {
    return level == Level::Fail ? "fail" : level == Level::Warn ? "warn" : "ok";
}

// The worst of three sources. A report that does not work is Fail from the start, and a warning
// can lift Ok to Warn but never lowers Fail. The watch comes last and overrides both: one failed
// exchange turns a report with nothing but warnings into Fail, and so does a watch that was asked
// for but did not run, through ExitStatus.
Level Overall(const Report& report, const Summary* watch) {
    Level level = report.Works() ? Level::Ok : Level::Fail;
    for (const Finding& check : report.checks) {
        if (check.level == Level::Warn && level == Level::Ok) {
            level = Level::Warn;
        }
    }
    if (watch != nullptr && ExitStatus(*watch) != 0) {
        level = Level::Fail;
    }
    return level;
}

// The watch's sentences go before the verdict on the settings because the style sheet sets the
// box's first paragraph in bold. Without a watch, the settings sentence takes that place.
std::string VerdictBox(const HtmlInput& input) {
    std::string body;
    if (input.watch != nullptr) {
        for (const std::string& sentence : Verdict(*input.watch)) {
            body += Tag("p", Html(sentence));
        }
    }
    body += Tag("p", Html(input.report.Works()
                              ? "The driver will open and work with these settings."
                              : "The driver will not work with these settings: see the failed "
                                "checks below."));
    return Tag(
        "section", body,
        "class=\"verdict " + LevelClass(Overall(input.report, input.watch)) + "\" id=\"verdict\"");
}

// One box for one check: badge and title, then what was found, the fixes, and the notices the
// driver shows.
std::string CheckBlock(const Finding& check) {
    const std::string word = LevelWord(check.level);
    // The level's word serves both as the badge's text and as the end of its class name. Class
    // names are case-sensitive here, so the word must be spelt exactly as in the b- rules of
    // kStyle, FAIL in capitals included.
    std::string body = Tag("h3", Tag("span", Html(word), "class=\"badge b-" + word + "\"") +
                                     Html(check.title) + " &mdash; " + Html(check.summary));
    std::string items;
    for (const std::string& line : check.found) {
        items += Tag("li", Html(line));
    }
    for (const std::string& fix : check.fixes) {
        items += Tag("li", "<b>Fix:</b> " + Html(fix), "class=\"fix\"");
    }
    // A check with neither findings nor fixes gets no list at all, rather than an empty one with
    // its margins.
    body += items.empty() ? "" : Tag("ul", items);
    for (const ShownNotice& notice : check.notices) {
        const std::string when = notice.when.empty() ? "when the driver opens" : notice.when;
        body += Tag("p", "The driver shows " + Html(notice.later ? "later, " : "") + Html(when) +
                             ": <b>" + Html(notice.caption.empty() ? "Error" : notice.caption) +
                             "</b>") +
                Tag("div", Html(notice.text), "class=\"notice\"");
    }
    return Tag("div", body, "class=\"check\"");
}

// Sets what the file says beside what the driver uses. row.text is empty when the entry is missing
// from the file; the row then shows a dash and names the default the driver writes, if there is
// one. row.line is used just for entries that were found.
std::string SettingsTable(const Report& report) {
    std::string rows =
        "<tr><th>entry</th><th>as written</th><th>the driver uses</th>"
        "<th>where it came from</th></tr>";
    for (const SettingRow& row : report.settings) {
        std::string source = row.text ? "line " + std::to_string(row.line) + " of the file"
                                      : std::string("not in the file");
        if (!row.text && row.defaultWritten) {
            source += ": the driver writes its default " + *row.defaultWritten;
        }
        if (!row.ignoredLines.empty()) {
            source += " (later entries of the key are not read)";
        }
        rows += Tag("tr", Tag("td", Html("[" + row.section + "] " + row.key)) +
                              Tag("td", Html(row.text.value_or("—"))) +
                              Tag("td", Html(row.used.empty() ? "(not read)" : row.used)) +
                              Tag("td", Html(source)));
    }
    return Tag("p", "Settings file: <code>" + Html(report.settingsPath) + "</code>") +
           Tag("div", Tag("table", rows), "class=\"scroll\"");
}

// An empty list is told in words, so that a reader can tell "none found" from a table that failed
// to appear.
std::string PortsList(const std::vector<sys::Port>& ports) {
    if (ports.empty()) {
        return Tag("p", "No serial ports were listed.");
    }
    std::string rows = "<tr><th>port</th><th>what it is</th></tr>";
    for (const sys::Port& port : ports) {
        rows += Tag("tr", Tag("td", Tag("code", Html(port.name))) + Tag("td", Html(port.detail)));
    }
    return Tag("div", Tag("table", rows), "class=\"scroll\"");
}

// The lines are joined with newlines and placed in a pre element, where line breaks and the
// padding from Seconds survive. Each text is escaped on its own before joining.
std::string TraceBlock(const std::vector<TraceLine>& trace) {
    std::string text;
    for (const TraceLine& line : trace) {
        text += Seconds(line.seconds) + "  " + Html(line.text) + "\n";
    }
    return Tag("p", "The driver's last " + std::to_string(trace.size()) +
                        " trace lines, seconds since the doctor started:") +
           Tag("pre", text.empty() ? "(none)" : text);
}

}  // namespace

// Walks the text one UTF-8 sequence at a time. Sequences of several bytes reach the default case
// and are copied whole, since their lead byte matches none of the markup characters. Newline and
// tab are kept because the notice and trace blocks preserve white space.
std::string Html(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8Length(text, at);
        const auto c = static_cast<unsigned char>(text[at]);
        if (length == 0 || (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            out += "\xEF\xBF\xBD";
            // Utf8Length gives 0 for a bad byte, and a step of at least 1 keeps the loop from
            // standing still. The bytes 61 FF 62 come out as a, U+FFFD, b.
            at += std::max<std::size_t>(length, 1);
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

// Declared ahead because HtmlReport calls it, while its body stands further down after the drawing
// helpers it needs.
std::string WatchSection(const Summary& watch);

// Builds the whole page in memory and touches no file. The verdict leads, so the result can be
// read without scrolling; the watch section appears only when input.watch is set. The time is
// taken when the page is built, not when the checks ran, and is given in UTC so that it reads the
// same wherever the report is opened.
std::string HtmlReport(const HtmlInput& input) {
    const std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::string body =
        Tag("h1", "Movra stage: the doctor's report") +
        Tag("p", "movra-doctor " MOVRA_VERSION ", " + std::string(when), "class=\"meta\"") +
        VerdictBox(input);
    if (input.watch != nullptr) {
        body += WatchSection(*input.watch);
    }
    body += Tag("h2", "Checks");
    for (const Finding& check : input.report.checks) {
        body += CheckBlock(check);
    }
    body += Tag("h2", "Settings") + SettingsTable(input.report);
    body += Tag("h2", "Serial ports") + PortsList(input.ports);
    body += Tag("h2", "Trace") + TraceBlock(input.trace);
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>Movra stage: the doctor's report</title><style>" +
           std::string(kStyle) + "</style></head>\n<body>" + body + "</body></html>\n";
}

// An existing file at `path` is emptied on opening, even if the write then fails. Binary mode
// keeps the line ends as HtmlReport made them.
bool WriteHtmlReport(const std::string& path, const HtmlInput& input) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string page = HtmlReport(input);
    file.write(page.data(), static_cast<std::streamsize>(page.size()));
    // Closing comes before the test because buffered data may reach the disk only here; a full
    // disk could otherwise go unnoticed. A file that never opened also ends up as false.
    file.close();
    return !file.fail();
}

// ---- The watch: figures, histogram, timeline --------------------------------------------

namespace {

// SVG units, not pixels: the style sheet scales the drawings to the page. The plot is 720 - 64 -
// 12 = 644 units wide, so one of the 30 bins takes about 21.5. The wide left margin holds the
// histogram's axis labels.
constexpr int kWidth = 720;
constexpr int kPlotLeft = 64;
constexpr int kPlotRight = 12;
constexpr int kBins = 30;

// A title inside an SVG shape is what browsers show as its tooltip. The title is escaped here; the
// colour goes in as it is.
std::string Rect(double x, double y, double w, double h, const char* colour,
                 const std::string& title = "") {
    return "<rect x=\"" + Number(x, 1) + "\" y=\"" + Number(y, 1) + "\" width=\"" + Number(w, 1) +
           "\" height=\"" + Number(h, 1) + "\" fill=\"" + colour + "\">" +
           (title.empty() ? "" : Tag("title", Html(title))) + "</rect>";
}

// y is the text's baseline, not its top. The anchor says whether x marks the start, middle or end
// of the text, which lets the outer tick labels stay inside the drawing.
std::string Text(double x, double y, const std::string& text, const char* anchor = "start") {
    return "<text x=\"" + Number(x, 1) + "\" y=\"" + Number(y, 1) + "\" text-anchor=\"" + anchor +
           "\">" + Html(text) + "</text>";
}

// The legend: answered in time, then each kind that occurred.
std::string Legend(const Summary& watch, double y, bool withAnswered) {
    std::string out;
    double x = kPlotLeft;
    const auto entry = [&](const char* colour, const std::string& label) {
        out += Rect(x, y - 9, 10, 10, colour) + Text(x + 14, y, label);
        // The text cannot be measured here, so its width is estimated at 6.2 units a character.
        // "answered in time" has 16 characters and moves x on by 24 + 99.2 = 123.2.
        x += 24 + 6.2 * static_cast<double>(label.size());
    };
    if (withAnswered) {
        entry(kAnsweredColour, "answered in time");
    }
    for (const KindRow& row : kKindRows) {
        if (watch.Count(row.kind) > 0) {
            entry(row.colour, std::string(row.label) + " (" + Grouped(watch.Count(row.kind)) + ")");
        }
    }
    return Tag("g", out, "class=\"legend\"");
}

// Bins on a logarithmic scale of answer time, from the fastest to the slowest exchange.
int BinOf(double ms, double low, double high) {
    // The share of the way from low to high, measured in logarithms. With low 2 and high 32, 10 ms
    // lies at ln 5 / ln 16 = 0.58, so bin 17 of 0 to 29. The slowest exchange comes to exactly 30
    // and the clamp puts it in the last bin.
    const double span = std::log(high) - std::log(low);
    const double at = span <= 0 ? 0 : (std::log(std::max(ms, low)) - std::log(low)) / span;
    return std::clamp(static_cast<int>(at * kBins), 0, kBins - 1);
}

// Answer times as stacked bars, one bar a bin. It passes over the exchanges twice, because the
// range must be known before a time can be given its bin.
std::string Histogram(const Summary& watch) {
    double low = 1e9;
    double high = 0;
    for (const Exchange& e : watch.exchanges) {
        // Times are raised to at least 0.01 ms, since the logarithm of zero would have no place on
        // the scale.
        low = std::min(low, std::max(e.ms, 0.01));
        high = std::max(high, std::max(e.ms, 0.01));
    }
    // When all times are equal, low and high would coincide and the scale would have no width;
    // this keeps a factor of at least 1.5 between them.
    high = std::max(high, low * 1.5);
    std::vector<std::array<int, kKindCount + 1>> bins(kBins);
    for (const Exchange& e : watch.exchanges) {
        // Slot 0 holds the answered exchanges and a failure kind k sits in slot k + 1, which is
        // why the drawing code below looks up kKindRows[kind - 1].
        const std::size_t kind = e.failure ? static_cast<std::size_t>(*e.failure) + 1 : 0;
        ++bins[static_cast<std::size_t>(BinOf(e.ms, low, high))][kind];
    }
    // Starting at 1 keeps the division by its square root below valid when every bin is empty.
    int tallest = 1;
    for (const auto& bin : bins) {
        int total = 0;
        for (const int n : bin) {
            total += n;
        }
        tallest = std::max(tallest, total);
    }
    const double plotHeight = 160;
    const double top = 28;
    const double binWidth = (kWidth - kPlotLeft - kPlotRight) / static_cast<double>(kBins);
    std::string out = Legend(watch, 14, true);
    for (int b = 0; b < kBins; ++b) {
        const auto& bin = bins[static_cast<std::size_t>(b)];
        int total = 0;
        for (const int n : bin) {
            total += n;
        }
        // The bar's height on the square-root scale, shared among its kinds by their counts.
        const double barHeight = plotHeight * std::sqrt(total) / std::sqrt(tallest);
        // Each failure kind met stays visible, however few; the answered part gives way.
        std::array<double, kKindCount + 1> heights{};
        double failed = 0;
        for (std::size_t kind = 1; kind <= kKindCount; ++kind) {
            // A slice is at least 3 units high. With 100 exchanges in the tallest bin and one
            // failure among them, the failure's share of 160 would be 1.6; it gets 3 and the
            // answered part 157. With many small slices the bar can grow above its own height.
            // Testing for a zero count first also avoids dividing by an empty bin's total.
            heights[kind] = bin[kind] == 0 ? 0 : std::max(3.0, barHeight * bin[kind] / total);
            failed += heights[kind];
        }
        heights[0] = bin[0] == 0 ? 0 : std::max(1.0, barHeight - failed);
        // SVG's y grows downwards, so stacking starts at the base line and subtracts each height:
        // answered at the bottom, failures on top.
        double y = top + plotHeight;
        for (std::size_t kind = 0; kind <= kKindCount; ++kind) {
            if (bin[kind] == 0) {
                continue;
            }
            const double h = heights[kind];
            y -= h;
            const char* colour = kind == 0 ? kAnsweredColour : kKindRows[kind - 1].colour;
            out +=
                Rect(kPlotLeft + b * binWidth + 1, y, binWidth - 2, h, colour,
                     Grouped(bin[kind]) +
                         (kind == 0 ? " answered" : std::string(" ") + kKindRows[kind - 1].label));
        }
    }
    out += Rect(kPlotLeft, top + plotHeight, kWidth - kPlotLeft - kPlotRight, 1, "#5d6d7e");
    for (int tick = 0; tick <= 4; ++tick) {
        // Equal steps along the axis are equal factors in time, matching BinOf. From 2 to 32 ms
        // the five ticks read 2, 4, 8, 16 and 32 ms.
        const double ms = low * std::pow(high / low, tick / 4.0);
        out += Text(kPlotLeft + tick * (kWidth - kPlotLeft - kPlotRight) / 4.0,
                    top + plotHeight + 14, Number(ms, ms < 10 ? 2 : 0) + " ms",
                    tick == 0   ? "start"
                    : tick == 4 ? "end"
                                : "middle");
    }
    out += Text(kPlotLeft - 6, top + 10, "count", "end");
    out += Text(kPlotLeft - 6, top + 24, "(√ scale)", "end");
    return "<svg viewBox=\"0 0 " + std::to_string(kWidth) +
           " 220\" role=\"img\" aria-label=\"answer-time histogram\">" + out + "</svg>";
}

// One lane per kind met, so that no kind's marks hide another's.
std::string Timeline(const Summary& watch) {
    // A watch with no measurable duration would otherwise divide by zero when the marks are
    // placed.
    const double span = std::max(watch.seconds, 0.001);
    const double width = kWidth - kPlotLeft - kPlotRight;
    std::vector<Kind> lanes;
    for (const KindRow& row : kKindRows) {
        if (watch.Count(row.kind) > 0) {
            lanes.push_back(row.kind);
        }
    }
    constexpr double kLaneTop = 30;
    constexpr double kLane = 22;
    const double bottom =
        kLaneTop + kLane * static_cast<double>(std::max<std::size_t>(lanes.size(), 1));
    std::string out = Legend(watch, 14, false);
    out += Rect(kPlotLeft, kLaneTop, width, bottom - kLaneTop, "#eafaf1",
                "exchanges answered in time");
    for (const Exchange& e : watch.exchanges) {
        if (!e.failure) {
            continue;
        }
        // The lanes come from the counts and the marks from the exchanges, so the two must agree.
        // A kind absent from the lanes would get the index after the last one and be drawn below
        // the band.
        const auto lane =
            static_cast<double>(std::find(lanes.begin(), lanes.end(), *e.failure) - lanes.begin());
        const KindRow& row = RowOf(*e.failure);
        // Time maps linearly to x: a failure 15 s into a 60 s watch lies a quarter along the 644
        // units, at 64 + 161, less 1 to centre the mark roughly.
        out += Rect(kPlotLeft + width * e.atSeconds / span - 1, kLaneTop + lane * kLane + 3, 2.5,
                    kLane - 6, row.colour,
                    std::string(row.label) + " at " + Number(e.atSeconds, 1) + " s");
    }
    for (int tick = 0; tick <= 4; ++tick) {
        out +=
            Text(kPlotLeft + tick * width / 4.0, bottom + 14, Number(span * tick / 4.0, 1) + " s",
                 tick == 0   ? "start"
                 : tick == 4 ? "end"
                             : "middle");
    }
    if (lanes.empty()) {
        out += Text(kPlotLeft + width / 2, kLaneTop + 15, "no failures", "middle");
    }
    return "<svg viewBox=\"0 0 " + std::to_string(kWidth) + " " + Number(bottom + 22, 0) +
           "\" role=\"img\" aria-label=\"timeline of failures\">" + out + "</svg>";
}

// Unlike the legends, the table lists every kind, those with a count of zero too, so that reports
// can be compared row by row.
std::string FiguresTable(const Summary& watch) {
    const Latency latency = LatencyOf(watch);
    const auto row = [](const std::string& label, const std::string& value) {
        return Tag("tr", Tag("td", Html(label)) + Tag("td", Html(value), "class=\"n\""));
    };
    std::string counts = row("exchanges", Grouped(static_cast<long>(watch.exchanges.size()))) +
                         row("failed", Grouped(watch.Failed()));
    for (const KindRow& kind : kKindRows) {
        counts += row(kind.label, Grouped(watch.Count(kind.kind)));
    }
    const std::string times =
        row("p50", Number(latency.p50) + " ms") + row("p95", Number(latency.p95) + " ms") +
        row("p99", Number(latency.p99) + " ms") + row("max", Number(latency.max) + " ms") +
        row("the wire's floor", Number(WireMs(watch)) + " ms") +
        row("time watched", Number(watch.seconds, 1) + " s");
    return Tag("div",
               Tag("table", "<tr><th>exchanges</th><th></th></tr>" + counts) +
                   Tag("table", "<tr><th>answer time</th><th></th></tr>" + times),
               "class=\"figures\"");
}

}  // namespace

// A watch that did not run ends after its headline, because it has no times or failures to draw.
// Otherwise the figures come first, then the notes that apply, then the two drawings, each in a
// box that scrolls sideways on a narrow screen.
std::string WatchSection(const Summary& watch) {
    std::string out = Tag("h2", "The line, watched");
    if (watch.ending == Ending::NotRun) {
        return out + Tag("p", Html(Headline(watch)));
    }
    out += Tag("p", Html(watch.port + " at " + std::to_string(watch.baudRate) +
                         " baud, the driver's time-out " + std::to_string(watch.timeoutMs) +
                         " ms; the host's reads of X and Y, back to back."));
    out += FiguresTable(watch);
    if (const std::string note = FloorNote(watch); !note.empty()) {
        out += Tag("p", Html(note));
    }
    if (watch.usedByDriver > 0) {
        out += Tag("p", Html("The driver took " + Grouped(watch.usedByDriver) +
                             " answers of another device or axis as its own."));
    }
    out += Tag("h3", "Answer times") + Tag("div", Histogram(watch), "class=\"chart\"");
    out += Tag("h3", "Failures over time") + Tag("div", Timeline(watch), "class=\"chart\"");
    return out;
}

}  // namespace movra::doctor::watch
