#pragma once
// WebSocket frames as a server writes them, with the odd shapes a test needs.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::test {

struct FrameShape {
    unsigned op = 0x2;  // binary
    bool fin = true;
    bool masked = false;
    unsigned rsv = 0;     // the three reserved bits, 0..7
    int length_form = 0;  // 0: the shortest; 16 or 64: that extended length whatever the size
};

inline std::string frame(std::string_view payload, FrameShape s = {}) {
    std::string out;
    out.push_back(static_cast<char>((s.fin ? 0x80 : 0) | ((s.rsv & 7u) << 4) | (s.op & 0x0fu)));
    const std::uint64_t n = payload.size();
    const int form = s.length_form ? s.length_form : n < 126 ? 7 : n <= 0xffff ? 16 : 64;
    const char mask_bit = s.masked ? static_cast<char>(0x80) : 0;
    if (form == 7) {
        out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
    } else {
        out.push_back(static_cast<char>(mask_bit | (form == 16 ? 126 : 127)));
        for (int i = form / 8 - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    if (s.masked) out.append("\0\0\0\0", 4);  // a zero key leaves the payload as it is
    out.append(payload);
    return out;
}

inline std::string binary(std::string_view payload) { return frame(payload); }
inline std::string text(std::string_view payload) { return frame(payload, {.op = 0x1}); }
inline std::string ping(std::string_view payload) { return frame(payload, {.op = 0x9}); }

}  // namespace kestrune::test
