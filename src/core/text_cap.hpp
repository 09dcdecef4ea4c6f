#pragma once
// The length caps on text a peer sends. Real values are far shorter; a cap only stops a hostile peer
// from making one field hold memory without limit. A cut text ends at a UTF-8 boundary and is marked
// with U+2026 so a reader sees it was cut; the message it came in goes on.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr std::size_t kCapCode = 32;       // an exchange, market maker or condition code
inline constexpr std::size_t kCapName = 256;      // a contract or company name, a symbol
inline constexpr std::size_t kCapMessage = 4096;  // an error, notice, close reason or log text

inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// The length of the longest prefix of s that is at most max bytes and does not end inside a UTF-8
// sequence (a bad byte counts as one character, as the lossy decoders read it).
constexpr std::size_t utf8_prefix_within(std::string_view s, std::size_t max) noexcept {
    if (s.size() <= max) return s.size();
    std::size_t end = max;
    // Step back over continuation bytes, at most three, to the lead of the sequence cut at max.
    std::size_t back = 0;
    while (end > 0 && back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
        --end;
        ++back;
    }
    if (back == 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) return max;  // no lead: bad bytes
    return end;
}

// s itself when it fits in max bytes; otherwise its longest whole-character prefix that leaves room
// for the mark, then the mark. max is at least the mark's length.
inline std::string capped_text(std::string_view s, std::size_t max) {
    if (s.size() <= max) return std::string(s);
    const std::size_t room = max > kCutMark.size() ? max - kCutMark.size() : 0;
    std::string out(s.substr(0, utf8_prefix_within(s, room)));
    out.append(kCutMark);
    return out;
}

// In place; a no-op (no copy) for a text that fits.
inline void cap_text(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    s = capped_text(s, max);
}

}  // namespace kestrune
