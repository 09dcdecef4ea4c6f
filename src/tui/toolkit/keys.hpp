#pragma once
// Key events and the decoder that turns raw terminal input bytes into them. A decoder of our own rather
// than libtermkey: that one reads terminfo (so keys depend on TERM) and tells a lone ESC by a wait time,
// while this one is a pure byte decoder that tests drive directly and that reports Esc without a delay.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::tui {

enum class Key : std::uint8_t {
    Char,  // KeyCode::ch holds the character
    Enter,
    Tab,
    BackTab,
    Backspace,
    Esc,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // KeyCode::f holds the number, 1 to 12
};

struct KeyCode {
    Key key = Key::Char;
    char32_t ch = 0;     // Key::Char only
    std::uint8_t f = 0;  // Key::F only

    static constexpr KeyCode character(char32_t c) noexcept { return KeyCode{Key::Char, c, 0}; }
    static constexpr KeyCode of(Key k) noexcept { return KeyCode{k, 0, 0}; }
    static constexpr KeyCode function(std::uint8_t n) noexcept { return KeyCode{Key::F, 0, n}; }
    friend constexpr bool operator==(const KeyCode&, const KeyCode&) = default;
};

// Modifier flags; combine with |.
enum class Modifiers : std::uint8_t { None = 0, Shift = 1, Control = 2, Alt = 4 };
constexpr Modifiers operator|(Modifiers a, Modifiers b) noexcept {
    return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers operator&(Modifiers a, Modifiers b) noexcept {
    return static_cast<Modifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr bool has(Modifiers set, Modifiers flag) noexcept { return (set & flag) != Modifiers::None; }

// A plain terminal reports no kind; every key it sends is a Press.
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
    KeyCode code;
    Modifiers modifiers = Modifiers::None;
    KeyKind kind = KeyKind::Press;
    friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Decodes the byte stream of a terminal in raw mode (xterm-style sequences). Input may be split across
// feeds at any byte: an incomplete escape sequence or UTF-8 character waits for the next feed. A lone
// ESC is ambiguous only until the reader knows no more bytes are waiting; it then calls
// input_drained(), which turns it into the Esc key at once (no time-out). Control bytes come out as
// Ctrl+letter (Ctrl+C is 'c' with Control), ESC before a key adds Alt, invalid UTF-8 gives U+FFFD and
// sequences the decoder does not know are dropped whole. Mouse reports left on by another program are
// dropped whole in each form: old-style (CSI M and three bytes), urxvt (CSI Cb;Cx;Cy M) and SGR
// (CSI < Cb;Cx;Cy M or m).
class KeyDecoder {
public:
    void feed(std::string_view bytes);
    // No more bytes are waiting right now: a pending lone ESC becomes Esc; a pending ESC plus one byte
    // that could start a sequence ("[" or "O") becomes Alt with that character.
    void input_drained();
    // The next decoded key, oldest first.
    std::optional<KeyEvent> next();

private:
    void decode_all(bool drained);
    // Decodes one key from the front of `in`; returns the bytes used, 0 when the key is incomplete.
    std::size_t decode_one(std::string_view in, bool drained, Modifiers extra);
    std::size_t decode_csi(std::string_view in, bool drained, Modifiers extra);
    void push(KeyCode code, Modifiers mods);

    std::string pending_;
    std::deque<KeyEvent> ready_;
};

}  // namespace kestrune::tui
