#pragma once
// The one escaping rule for outside text on its way to a log line or the terminal's standard error: no
// byte of it may start a new line, drive the terminal or reorder what follows. Ordinary text, non-ASCII
// letters included, comes out unchanged.
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace kestrune {

// C1 controls, the characters that break a line (U+2028, U+2029), that change the direction of the
// text around them, and the invisible ones that can hide text or glue it to its neighbours: zero-width
// spaces and joiners, the soft hyphen, fillers, variation selectors, tags, interlinear annotations.
constexpr bool needs_escape(char32_t cp) noexcept {
    if (cp < 0x2000) {
        return (cp >= 0x80 && cp <= 0x9F) || cp == 0x00AD || cp == 0x034F || cp == 0x061C || cp == 0x115F ||
               cp == 0x1160 || cp == 0x17B4 || cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F);
    }
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
           cp == 0x3164 || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) ||
           (cp >= 0xE0000 && cp <= 0xE0FFF);
}

// Appends `text` with C0 controls, DEL and the characters above written as escapes: \n, \r and \t by
// name, other code points as \u001b, \u2028, \u{e0041}; a byte that is no valid UTF-8 becomes \xff.
// With `quotes`, '"' and '\\' are escaped as well (for a text shown between quotes).
inline void append_printable(std::string& out, std::string_view text, bool quotes = false) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto code_point = [&](char32_t cp) {
        if (cp > 0xFFFF) {
            out += "\\u{";
            for (int shift = 16; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
            out.push_back('}');
            return;
        }
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A bad sequence is escaped a byte at a time, so each of its bytes shows.
            const Utf8Decoded d = decode_utf8(text, i);
            if (!d.cp) {
                out += "\\x";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
                ++i;
            } else {
                if (needs_escape(*d.cp)) code_point(*d.cp);
                else out.append(text.substr(i, d.len));
                i += d.len;
            }
            continue;
        }
        ++i;
        if (quotes && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            code_point(c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

inline std::string printable(std::string_view text, bool quotes = false) {
    std::string out;
    out.reserve(text.size());
    append_printable(out, text, quotes);
    return out;
}

// Plain printable ASCII, which append_printable leaves as it is without quotes: the cheap test that lets
// most log lines through untouched.
constexpr bool plain_ascii(std::string_view text) noexcept {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

}  // namespace kestrune
