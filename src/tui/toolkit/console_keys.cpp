#include "tui/toolkit/console_keys.hpp"

#include <optional>

#include "core/utf8.hpp"

namespace kestrune::tui {

namespace {

// The key a record names when it carries no character: by virtual key, else by scan code (some
// consoles leave the virtual key of Home and End at 0).
std::uint16_t named_key(const ConsoleKey& k) {
    if (k.virtual_key != 0) return k.virtual_key;
    switch (k.scan_code) {
        case 0x01: return console::kEscape;
        case 0x47: return console::kHome;
        case 0x48: return console::kUp;
        case 0x49: return console::kPageUp;
        case 0x4B: return console::kLeft;
        case 0x4D: return console::kRight;
        case 0x4F: return console::kEnd;
        case 0x50: return console::kDown;
        case 0x51: return console::kPageDown;
        case 0x52: return console::kInsert;
        case 0x53: return console::kDelete;
        default: return 0;
    }
}

// The xterm sequence of a key without a character, its modifiers as the parameter xterm gives them.
std::optional<std::string> key_sequence(std::uint16_t vk, int mods) {
    const std::string m = mods == 0 ? "" : ";" + std::to_string(mods + 1);
    auto csi = [&](const char* final_byte) { return std::string("\x1b[") + (m.empty() ? "" : "1" + m) + final_byte; };
    auto tilde = [&](int n) { return "\x1b[" + std::to_string(n) + m + "~"; };
    switch (vk) {
        case console::kUp: return csi("A");
        case console::kDown: return csi("B");
        case console::kRight: return csi("C");
        case console::kLeft: return csi("D");
        case console::kHome: return csi("H");
        case console::kEnd: return csi("F");
        case console::kInsert: return tilde(2);
        case console::kDelete: return tilde(3);
        case console::kPageUp: return tilde(5);
        case console::kPageDown: return tilde(6);
        default: break;
    }
    static constexpr int kFunctionCodes[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    if (vk >= console::kF1 && vk <= console::kF12) return tilde(kFunctionCodes[vk - console::kF1]);
    return std::nullopt;
}

}  // namespace

std::string ConsoleKeyReader::bytes_of(const ConsoleKey& k) {
    if (!k.down) return {};
    const bool shift = (k.control_state & console::kShift) != 0;
    const bool ctrl = (k.control_state & (console::kLeftCtrl | console::kRightCtrl)) != 0;
    const bool alt = (k.control_state & (console::kLeftAlt | console::kRightAlt)) != 0;
    const int mods = (shift ? 1 : 0) | (alt ? 2 : 0) | (ctrl ? 4 : 0);
    const std::uint16_t vk = named_key(k);
    if (auto seq = key_sequence(vk, mods)) return *seq;
    if (vk == console::kTab && shift) return "\x1b[Z";
    // Esc by its key, not its character, which some consoles leave at 0.
    if (vk == console::kEscape) return "\x1b";
    char32_t c = k.unit;
    if (c == 0) {
        // Control with a letter and no character: the control byte a terminal sends.
        if (!ctrl || vk < 'A' || vk > 'Z') return {};
        c = vk - 'A' + 1;
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
        high_surrogate_ = static_cast<char16_t>(c);
        return {};
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
        if (high_surrogate_ == 0) return {};
        c = 0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) + (c - 0xDC00);
    }
    high_surrogate_ = 0;
    std::string bytes;
    // AltGr reports Control and Alt with the character it makes: that is plain text.
    if (alt && !(ctrl && c >= 0x20)) bytes.push_back('\x1b');
    if (c == 0x08) c = 0x7F;  // Backspace, as a terminal sends it
    append_utf8(bytes, c);
    return bytes;
}

}  // namespace kestrune::tui
