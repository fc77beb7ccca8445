/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. A decoder takes a code point
 * and moves the caller's index, an encoder writes it to a small buffer, and the whole-text
 * functions loop over that pair. Nothing is shared between calls. The decoders read text[i]
 * unchecked, so a caller must test the index first, as the loops here do.
 */
#include "platform/posix/utf.h"

namespace movra::platform::posix {

namespace {

bool IsContinuation(unsigned char b) {
    return (b & 0xC0u) == 0x80u;
}

}  // namespace

std::size_t Length16(const char16_t* text) {
    std::size_t n = 0;
    if (text != nullptr) {
        while (text[n] != 0) {
            ++n;
        }
    }
    return n;
}

char32_t NextFromUtf8(std::string_view text, std::size_t& i, bool& valid) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80u) {
        ++i;
        return b0;
    }
    // Length of the sequence and the range allowed for its second byte.
    std::size_t need = 0;
    // The default is the plain continuation range; some lead bytes narrow it. E0 needs A0 or more,
    // because E0 9F BF would be an overlong U+07FF; ED stops at 9F, because ED A0 80 would be the
    // surrogate U+D800; F4 stops at 8F, because F4 90 would start at U+110000.
    unsigned char lo = 0x80u;
    unsigned char hi = 0xBFu;
    char32_t cp = 0;
    if (b0 >= 0xC2u && b0 <= 0xDFu) {
        need = 1;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0u && b0 <= 0xEFu) {
        need = 2;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0u) {
            lo = 0xA0u;
        } else if (b0 == 0xEDu) {
            hi = 0x9Fu;
        }
    } else if (b0 >= 0xF0u && b0 <= 0xF4u) {
        need = 3;
        cp = b0 & 0x07u;
        if (b0 == 0xF0u) {
            lo = 0x90u;
        } else if (b0 == 0xF4u) {
            hi = 0x8Fu;
        }
    } else {
        // Lands here for a stray continuation byte, for C0 and C1 (overlong only) and for F5 to
        // FF. One byte is consumed, so a caller's loop still advances.
        ++i;
        valid = false;
        return kReplacement;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= text.size()) {
            i = j;
            valid = false;
            return kReplacement;
        }
        const auto b = static_cast<unsigned char>(text[j]);
        const bool ok = k == 0 ? (b >= lo && b <= hi) : IsContinuation(b);
        if (!ok) {
            // E2 82 41 gives one U+FFFD for E2 82, then 'A' is decoded on its own.
            i = j;  // the offending byte starts the next sequence
            valid = false;
            return kReplacement;
        }
        // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    i = j;
    return cp;
}

char32_t NextFromUtf16(std::u16string_view text, std::size_t& i) {
    const char16_t u = text[i++];
    if (u < 0xD800u || u > 0xDFFFu) {
        return u;
    }
    if (u <= 0xDBFFu && i < text.size() && text[i] >= 0xDC00u && text[i] <= 0xDFFFu) {
        const char16_t low = text[i++];
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        return 0x10000u + ((static_cast<char32_t>(u) - 0xD800u) << 10) + (low - 0xDC00u);
    }
    // Only the unpaired unit has been consumed, so whatever follows it is decoded separately.
    return kReplacement;
}

// Does not check `cp`; the decoders here yield no surrogate and nothing above U+10FFFF.
std::size_t EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80u) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800u) {
        out[0] = static_cast<char>(0xC0u | (cp >> 6));
        out[1] = static_cast<char>(0x80u | (cp & 0x3Fu));
        return 2;
    }
    if (cp < 0x10000u) {
        out[0] = static_cast<char>(0xE0u | (cp >> 12));
        out[1] = static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu));
        out[2] = static_cast<char>(0x80u | (cp & 0x3Fu));
        return 3;
    }
    out[0] = static_cast<char>(0xF0u | (cp >> 18));
    out[1] = static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu));
    out[2] = static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu));
    out[3] = static_cast<char>(0x80u | (cp & 0x3Fu));
    return 4;
}

std::size_t EncodeUtf16(char32_t cp, char16_t* out) {
    if (cp < 0x10000u) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    cp -= 0x10000u;
    out[0] = static_cast<char16_t>(0xD800u + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00u + (cp & 0x3FFu));
    return 2;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    char buf[4];
    for (std::size_t i = 0; i < text.size();) {
        out.append(buf, EncodeUtf8(NextFromUtf16(text, i), buf));
    }
    return out;
}

std::u16string ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for the whole result, since a sequence never gives more units than it has bytes.
    out.reserve(text.size());
    char16_t buf[2];
    bool valid = true;
    for (std::size_t i = 0; i < text.size();) {
        out.append(buf, EncodeUtf16(NextFromUtf8(text, i, valid), buf));
    }
    return out;
}

bool ToUtf8(const char16_t* text, char* out, std::size_t capacity) {
    if (capacity == 0) {
        return false;
    }
    const std::u16string_view view(text == nullptr ? u"" : text);
    std::size_t n = 0;
    char buf[4];
    for (std::size_t i = 0; i < view.size();) {
        const std::size_t len = EncodeUtf8(NextFromUtf16(view, i), buf);
        // With >=, one byte stays free for the terminator: capacity 4 takes a 3-byte form but not
        // a 4-byte one.
        if (n + len >= capacity) {
            out[0] = 0;
            return false;
        }
        for (std::size_t k = 0; k < len; ++k) {
            out[n++] = buf[k];
        }
    }
    out[n] = 0;
    return true;
}

bool ToUtf16(std::string_view text, char16_t* out, std::size_t capacity, bool strict) {
    // First pass: measure and validate, so that `out` stays untouched on failure.
    std::size_t units = 0;
    // The decoder only ever clears this flag, so one bad sequence marks the whole text.
    bool valid = true;
    for (std::size_t i = 0; i < text.size();) {
        units += NextFromUtf8(text, i, valid) >= 0x10000u ? 2u : 1u;
    }
    if ((strict && !valid) || units >= capacity) {
        return false;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Needs no bounds check, because this pass decodes the same text as the first and writes
        // exactly `units` units.
        n += EncodeUtf16(NextFromUtf8(text, i, valid), out + n);
    }
    out[n] = 0;
    return true;
}

}  // namespace movra::platform::posix
