/*
 * Builds the client's newline-terminated JSON request lines for auth and subscriptions, escaping
 * the inserted text. It also checks the relay's reply line, both for UTF-8 validity with byte
 * positions and for a quoted ok.
 */
#include "quic_client/lines.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace kestrune::quic_client {

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Control bytes are tested on the unsigned value, so bytes 0x80 and up pass through
        // unchanged as parts of UTF-8 text even where plain char is signed.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += fmt::format("\\u{:04x}", u);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string auth_line(const std::optional<std::string>& api_key) {
    // A missing key is sent as an empty string rather than leaving the member out.
    return fmt::format("{{\"action\":\"auth\",\"api_key\":\"{}\"}}\n", json_escape(api_key.value_or(std::string())));
}

std::string subscribe_line(std::string_view symbol) {
    return fmt::format("{{\"action\":\"subscribe\",\"symbol\":\"{}\"}}\n", json_escape(symbol));
}

std::string luld_subscribe_line(std::string_view symbol) {
    return fmt::format("{{\"action\":\"subscribe_luld\",\"symbol\":\"{}\"}}\n", json_escape(symbol));
}

// A hand-rolled check: the messages name the byte position, which the library validators don't give.
Result<void> check_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // lo and hi bound only the first continuation byte; lead bytes E0, ED, F0 and F4 narrow
        // them to reject overlong forms, surrogates and code points above U+10FFFF.
        std::size_t width = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes and the lead bytes C0, C1 and F5 to FF are invalid on their
            // own.
            return Error(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
        }
        // Count the valid continuation bytes; fewer than needed is invalid, or incomplete at the end.
        std::size_t good = 1;
        while (good < width && i + good < n) {
            unsigned char c = p[i + good];
            unsigned char min = good == 1 ? lo : static_cast<unsigned char>(0x80);
            unsigned char max = good == 1 ? hi : static_cast<unsigned char>(0xBF);
            if (c < min || c > max) break;
            ++good;
        }
        if (good == width) {
            i += width;
            continue;
        }
        // Running out of input before a bad byte counts as incomplete, e.g. E2 82 at the end gives
        // good 2, reaching n, and the index of E2.
        if (i + good == n) return Error(fmt::format("incomplete utf-8 byte sequence from index {}", i));
        return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i));
    }
    return {};
}

bool auth_reply_accepted(std::string_view reply) { return reply.find("\"ok\"") != std::string_view::npos; }

}  // namespace kestrune::quic_client
