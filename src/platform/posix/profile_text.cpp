/*
 * Reads and edits INI text held in memory. Reading and writing go through the same scanner, Lines,
 * so they agree on what a header or an entry is. A lookup walks the lines from the top and tracks
 * whether it is inside the wanted section. A write checks the names, finds the place of the entry,
 * then builds a new string from the untouched parts and the new text. Names and values handed back
 * are views into the caller's content, which must outlive them unchanged.
 */
#include "platform/posix/profile_text.h"

#include <cstddef>

#include "text/decimal.h"

namespace movra::platform::posix::profile {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) {
        ++i;
    }
    return s.substr(i);
}

std::string_view Trim(std::string_view s) {
    s = TrimLeft(s);
    std::size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1])) {
        --n;
    }
    return s.substr(0, n);
}

// Changes ASCII letters only, so the bytes of other UTF-8 characters compare exactly and the
// locale plays no part.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Removes one pair at most: ""a"" becomes "a" with its inner quotes kept. The size test stops a
// lone quote from counting as both the opening and the closing one.
std::string_view Unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

enum class Kind { Blank, Comment, Section, Entry, Other };

// One line of the content: [begin, end) is its text without the line ending;
// `next` is where the following line begins.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next = 0;
    Kind kind = Kind::Blank;
    std::string_view name;       // section name or entry key
    std::string_view value;      // entry value, unquoted
    std::size_t valueStart = 0;  // entry: offset after '=' and the blanks after it
};

// Forward scanner over a view of the content. The offsets it gives count from the very start of
// the content, BOM included, so the editing functions can cut the original text with them
// directly.
class Lines {
  public:
    explicit Lines(std::string_view content) : content_(content) {
        // Without this skip the BOM bytes would count as the first non-blank text, and a header on
        // the first line would not be recognised.
        if (content_.substr(0, 3) == "\xEF\xBB\xBF") {
            pos_ = 3;
        }
    }

    // Gives one line per call. For "a\r\nb" the first has begin 0, end 1, next 3 and the second
    // begin 3, end 4, next 4. A final LF does not produce an extra empty line.
    bool Next(Line& line) {
        if (pos_ >= content_.size()) {
            return false;
        }
        line = Line{};
        line.begin = pos_;
        const std::size_t lf = content_.find('\n', pos_);
        if (lf == std::string_view::npos) {
            line.end = content_.size();
            line.next = content_.size();
        } else {
            line.end = lf;
            line.next = lf + 1;
        }
        // On an empty line the byte before end belongs to the previous line or does not exist,
        // hence the first test.
        if (line.end > line.begin && content_[line.end - 1] == '\r') {
            --line.end;
        }
        pos_ = line.next;
        Classify(line);
        return true;
    }

  private:
    void Classify(Line& line) const {
        const std::string_view text = content_.substr(line.begin, line.end - line.begin);
        const std::string_view t = TrimLeft(text);
        if (t.empty()) {
            line.kind = Kind::Blank;
            return;
        }
        // Comments and headers are recognised before '=' is looked for, so "; a=b" is no entry and
        // "[a=b]" is a section.
        if (t[0] == ';' || t[0] == '#') {
            line.kind = Kind::Comment;
            return;
        }
        if (t[0] == '[') {
            line.kind = Kind::Section;
            const std::string_view rest = t.substr(1);
            // Without a ']' find() gives npos, and substr() then takes the rest of the line.
            line.name = Trim(rest.substr(0, rest.find(']')));
            return;
        }
        // Searches the untrimmed text so that the position stays relative to line.begin. The first
        // '=' splits, so "a=b=c" has the value "b=c".
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            line.kind = Kind::Other;
            return;
        }
        line.kind = Kind::Entry;
        line.name = Trim(text.substr(0, eq));
        std::size_t start = eq + 1;
        while (start < text.size() && IsBlank(text[start])) {
            ++start;
        }
        line.valueStart = line.begin + start;
        // Trimming comes before unquoting, so blanks inside the quotes survive.
        line.value = Unquote(Trim(text.substr(eq + 1)));
    }

    std::string_view content_;
    std::size_t pos_ = 0;
};

std::string_view LineEnding(std::string_view content) {
    const std::size_t lf = content.find('\n');
    if (lf != std::string_view::npos && lf > 0 && content[lf - 1] == '\r') {
        return "\r\n";
    }
    return "\n";
}

bool HasAny(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> FindValue(std::string_view content, std::string_view section,
                                          std::string_view key) {
    section = Trim(section);
    key = Trim(key);
    // A header "[]" or a line "=x" has an empty name, which an empty query would otherwise match.
    if (section.empty() || key.empty()) {
        return std::nullopt;
    }
    Lines lines(content);
    Line line;
    bool inSection = false;
    while (lines.Next(line)) {
        if (line.kind == Kind::Section) {
            if (inSection) {
                return std::nullopt;  // the first section of that name had no such key
            }
            inSection = EqualNoCase(line.name, section);
        } else if (inSection && line.kind == Kind::Entry && EqualNoCase(line.name, key)) {
            // An entry with nothing after '=' gives an empty view, which differs from nullopt for
            // a missing key.
            return line.value;
        }
    }
    return std::nullopt;
}

std::vector<Entry> SectionEntries(std::string_view content, std::string_view section) {
    std::vector<Entry> entries;
    section = Trim(section);
    if (section.empty()) {
        return entries;
    }
    Lines lines(content);
    Line line;
    bool inSection = false;
    bool seen = false;
    int number = 0;
    while (lines.Next(line)) {
        // Counts lines of every kind, blank ones and comments too, so the number is the position
        // in the file.
        ++number;
        if (line.kind == Kind::Section) {
            if (inSection) {
                break;
            }
            inSection = !seen && EqualNoCase(line.name, section);
            seen = seen || inSection;
        } else if (inSection && line.kind == Kind::Entry) {
            entries.push_back(Entry{line.name, line.value, number});
        }
    }
    return entries;
}

std::vector<Header> SectionHeaders(std::string_view content) {
    std::vector<Header> headers;
    Lines lines(content);
    Line line;
    for (int number = 1; lines.Next(line); ++number) {
        if (line.kind == Kind::Section) {
            headers.push_back(Header{line.name, number});
        }
    }
    return headers;
}

std::int32_t ParseInt(std::string_view value) {
    return ReadDecimal(Trim(value));
}

// Refuses what the scanner would read back differently. A key "a=b" set to 1 would come back as
// key "a" with value "b=1", and a ']' would cut a section name short.
bool CanSet(std::string_view section, std::string_view key, std::string_view value) {
    section = Trim(section);
    key = Trim(key);
    if (section.empty() || HasAny(section, "\r\n]")) {
        return false;
    }
    if (key.empty() || HasAny(key, "\r\n=") || key[0] == ';' || key[0] == '#' || key[0] == '[') {
        return false;
    }
    return !HasAny(value, "\r\n");
}

namespace {

// `value` as it is written: inside double quotes when it begins or ends with a
// blank or is itself quoted, so that it reads back exactly as given.
std::string Formatted(std::string_view value) {
    // A value that is a single quote character stays bare, because Unquote() leaves it alone.
    const bool quote =
        !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                           (value.size() >= 2 && value.front() == '"' && value.back() == '"'));
    std::string formatted;
    formatted.reserve(value.size() + 2);
    if (quote) {
        formatted += '"';
    }
    formatted += value;
    if (quote) {
        formatted += '"';
    }
    return formatted;
}

// Where the key stands in the content: its entry, or the line after which a
// new entry goes (the section's last entry, else its header), or neither.
struct Place {
    enum class Found { Entry, Section, Nothing } found = Found::Nothing;
    Line line;
};

// Expects trimmed names and follows the same first-section, first-entry rule as FindValue(), so a
// write changes the entry that a read returns.
Place FindPlace(std::string_view content, std::string_view section, std::string_view key) {
    Lines lines(content);
    Line line;
    bool inSection = false;
    Place place;
    while (lines.Next(line)) {
        if (line.kind == Kind::Section) {
            if (inSection) {
                break;
            }
            inSection = EqualNoCase(line.name, section);
            if (inSection) {
                place = {Place::Found::Section, line};
            }
        } else if (inSection && line.kind == Kind::Entry) {
            if (EqualNoCase(line.name, key)) {
                return {Place::Found::Entry, line};
            }
            // Moves the insertion point down while found stays Section. In "[s]\na=1\n\n; note\n"
            // a new key goes right after "a=1".
            place.line = line;
        }
    }
    return place;
}

// The content with the value of the entry on `line` replaced.
std::string ReplaceValue(std::string_view content, const Line& line, std::string_view formatted) {
    std::string result;
    result.reserve(content.size() + formatted.size());
    // In "[s]\r\nk= 1\r\n" the entry has valueStart 8 and end 9, so only the "1" is replaced.
    // Blanks after the old value are dropped.
    result.append(content.substr(0, line.valueStart));
    result.append(formatted);
    result.append(content.substr(line.end));
    return result;
}

// The line ending that ends a last line without one: LF after a lone CR, so
// that the two make one CRLF, else the file's own.
std::string_view EndingAfter(std::string_view content) {
    // Needs non-empty content, since back() is undefined on an empty view; both callers ensure it.
    return content.back() == '\r' ? std::string_view("\n") : LineEnding(content);
}

// The content with `entry` as a new line after `anchor`.
std::string InsertAfter(std::string_view content, const Line& anchor, std::string_view entry) {
    std::string result;
    result.reserve(content.size() + entry.size() + 2);
    // A last line ending in a lone CR also has next beyond end, so the byte itself must be
    // checked.
    const bool endsWithLf = anchor.next > anchor.end && content[anchor.next - 1] == '\n';
    if (endsWithLf) {
        result.append(content.substr(0, anchor.next));
        result.append(entry);
        result.append(LineEnding(content));
        result.append(content.substr(anchor.next));
    } else {
        // The anchor is the last line and has no LF: end it, then the entry.
        result.append(content);
        result.append(EndingAfter(content));
        // No ending follows the entry, so a file without a final line ending stays that way.
        result.append(entry);
    }
    return result;
}

// The content with a new section holding `entry` at its end.
std::string AppendSection(std::string_view content, std::string_view section,
                          std::string_view entry) {
    const std::string_view eol = LineEnding(content);
    std::string result;
    // The 8 covers two brackets and up to three line endings of two bytes.
    result.reserve(content.size() + entry.size() + section.size() + 8);
    result.append(content);
    // After a lone BOM the header follows directly, without a blank first line.
    if (!content.empty() && content.back() != '\n' && content != "\xEF\xBB\xBF") {
        result.append(EndingAfter(content));
    }
    result += '[';
    result.append(section);
    result += ']';
    result.append(eol);
    result.append(entry);
    result.append(eol);
    return result;
}

}  // namespace

bool SetValue(std::string_view content, std::string_view section, std::string_view key,
              std::string_view value, std::string& out) {
    if (!CanSet(section, key, value)) {
        return false;
    }
    // CanSet() trimmed only its own copies, and FindPlace() and the new lines need the trimmed
    // names.
    section = Trim(section);
    key = Trim(key);
    const std::string formatted = Formatted(value);
    const Place place = FindPlace(content, section, key);
    if (place.found == Place::Found::Entry) {
        out = ReplaceValue(content, place.line, formatted);
        return true;
    }
    const std::string entry = std::string(key) + "=" + formatted;
    // The new text is complete before it is assigned, so content may be a view of out itself.
    out = place.found == Place::Found::Section ? InsertAfter(content, place.line, entry)
                                               : AppendSection(content, section, entry);
    return true;
}

}  // namespace movra::platform::posix::profile
