#pragma once
// UTF-8 checks and encoding shared by the command line, the settings file, the broker's texts, the
// relay's messages and the screen.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

// The first bad sequence of a text: where it starts and how many bytes of it are a valid prefix
// (length 0: the text ends inside a sequence), so an error can say where.
struct Utf8Fault {
    std::size_t position = 0;
    std::size_t length = 0;
    bool operator==(const Utf8Fault&) const = default;
};

namespace detail {

// Length of the valid prefix of the sequence at b[0..n) and whether it is complete (Unicode 3.9,
// table 3-7: no overlongs, no surrogates, nothing above U+10FFFF).
struct Utf8Scan {
    std::size_t len;
    bool complete;
};

constexpr Utf8Scan scan_utf8_sequence(const unsigned char* b, std::size_t n) noexcept {
    const unsigned char lead = b[0];
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        need = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        need = 2;
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        need = 3;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= n) return {k, false};
        const unsigned char cb = b[k];
        if (cb < lo || cb > hi) return {k, false};
        lo = 0x80;
        hi = 0xbf;
    }
    return {need + 1, true};
}

}  // namespace detail

// The sequence at s[pos] (pos < s.size()) decoded: its code point and length, or, for a bad one, no code
// point and the length of its longest valid prefix (at least one byte), where a decoder resumes.
struct Utf8Decoded {
    std::optional<char32_t> cp;
    std::size_t len;
};

inline Utf8Decoded decode_utf8(std::string_view s, std::size_t pos) noexcept {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    if (b[0] < 0x80) return {b[0], 1};
    const detail::Utf8Scan scan = detail::scan_utf8_sequence(b, s.size() - pos);
    if (!scan.complete) return {std::nullopt, scan.len};
    static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t cp = b[0] & kLeadBits[scan.len];
    for (std::size_t k = 1; k < scan.len; ++k) cp = (cp << 6) | (b[k] & 0x3Fu);
    return {cp, scan.len};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
constexpr std::optional<Utf8Fault> utf8_fault(std::string_view s) noexcept {
    const std::size_t n = s.size();
    std::size_t k = 0;
    while (k < n) {
        if (static_cast<unsigned char>(s[k]) < 0x80) {
            ++k;
            continue;
        }
        std::array<unsigned char, 4> seq{};
        const std::size_t avail = n - k < 4 ? n - k : 4;
        for (std::size_t j = 0; j < avail; ++j) seq[j] = static_cast<unsigned char>(s[k + j]);
        const detail::Utf8Scan scan = detail::scan_utf8_sequence(seq.data(), avail);
        if (!scan.complete) {
            // A valid prefix that runs into the end of the text is an incomplete sequence.
            const auto lead = static_cast<unsigned char>(s[k]);
            const bool lead_ok = lead >= 0xc2 && lead <= 0xf4;
            if (lead_ok && k + scan.len == n) return Utf8Fault{k, 0};
            return Utf8Fault{k, scan.len};
        }
        k += scan.len;
    }
    return std::nullopt;
}

inline std::optional<Utf8Fault> utf8_fault(std::span<const std::uint8_t> bytes) noexcept {
    return utf8_fault(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

constexpr bool valid_utf8(std::string_view s) noexcept { return !utf8_fault(s).has_value(); }

inline bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept { return !utf8_fault(bytes).has_value(); }

// The text with each bad sequence (the longest valid prefix, or one byte) written as U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t k = 0;
    while (k < n) {
        if (b[k] < 0x80) {
            out.push_back(static_cast<char>(b[k]));
            ++k;
            continue;
        }
        const detail::Utf8Scan scan = detail::scan_utf8_sequence(b + k, n - k);
        if (scan.complete) {
            out.append(s.substr(k, scan.len));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        k += scan.len;
    }
    return out;
}

inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends one code point; a surrogate or a value above U+10FFFF becomes U+FFFD.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace kestrune
