/*
 * Applies the screen's text rules on top of the shared UTF-8 decoder and ICU's character data.
 * Each loop here walks a string one code point at a time with decode_next, which advances pos on
 * every call. screen_char decides whether a code point is shown, replaced or dropped, and
 * char_width follows that same decision, so measured widths match what reaches the cells.
 */
#include "tui/toolkit/text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/utf8.hpp"

namespace kestrune::tui {

namespace {

constexpr bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t decode_next(std::string_view text, std::size_t& pos) noexcept {
    const Utf8Decoded d = decode_utf8(text, pos);
    pos += d.len;
    return d.cp.value_or(kReplacementChar);
}

void append_utf8(std::string& out, char32_t cp) { kestrune::append_utf8(out, cp); }

bool is_control(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

ScreenChar screen_char(char32_t cp) noexcept {
    // Printable ASCII is answered before any ICU lookup.
    if (cp < 0x7F && cp >= 0x20) return ScreenChar::Shown;
    if (cp == kReplacementChar || is_control(cp)) return ScreenChar::Replaced;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return ScreenChar::Dropped;
        default: return ScreenChar::Shown;
    }
}

// Width comes from ICU's Unicode data rather than a hand-kept table, so it matches the Unicode version
// of the system's ICU and never depends on the C locale.
int char_width(char32_t cp) noexcept {
    // Below DEL every code point counts 1, C0 controls included, since they appear as one U+FFFD.
    if (cp < 0x7F) return 1;
    if (is_control(cp)) return 1;
    if (screen_char(cp) == ScreenChar::Dropped) return 0;
    if (cp >= 0x1160 && cp <= 0x11FF) return 0;  // Hangul medial vowels and final consonants
    const auto c = static_cast<UChar32>(cp);
    switch (u_charType(c)) {
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_FORMAT_CHAR: return 0;
        default: break;
    }
    // Only Wide and Fullwidth count 2; ambiguous and neutral widths count 1. For example, U+4E2D
    // is Wide and takes 2 cells.
    const auto eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
}

std::string sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = decode_next(text, pos);
        switch (screen_char(cp)) {
            // Shown code points are copied as their original bytes, which are valid UTF-8, because
            // invalid input decodes to U+FFFD and is replaced.
            case ScreenChar::Shown: out.append(text.substr(start, pos - start)); break;
            case ScreenChar::Replaced: append_utf8(out, kReplacementChar); break;
            case ScreenChar::Dropped: break;
        }
    }
    return out;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = decode_next(text, pos);
        // No sanitised copy is made: char_width already gives controls and U+FFFD one cell each
        // and dropped characters none.
        width += static_cast<std::size_t>(char_width(cp));
    }
    return width;
}

std::string to_upper_unicode(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trim_unicode(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = decode_next(text, pos);
        const bool white = cp != kReplacementChar && u_isUWhiteSpace(static_cast<UChar32>(cp));
        // begin stays at text.size() until the first non-white code point; end moves past each
        // later one. For "  ab " begin is 2 and end is 4, giving "ab".
        if (!white) {
            if (begin == text.size()) begin = start;
            end = pos;
        }
    }
    // Empty or all-white text leaves begin at size and end at 0.
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

void pop_last_char(std::string& text) {
    if (text.empty()) return;
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_cont(static_cast<unsigned char>(text[start]))) --start;
    std::size_t pos = start;
    decode_next(text, pos);
    // The tail is one whole character only if decoding from start ends exactly at the end. For
    // example, "a\xC3\xA9" backs up to index 1, decodes two bytes and is cut to "a".
    if (pos == text.size()) {
        text.resize(start);
    } else {
        text.pop_back();  // not one whole character: drop the last byte only
    }
}

}  // namespace kestrune::tui
