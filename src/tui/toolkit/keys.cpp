/*
 * Turns raw terminal bytes into key events. feed appends bytes to pending_, and decode_all asks
 * decode_one for one key at a time from the front, dropping the bytes each key used and stopping
 * at the first incomplete one, which stays for the next feed. decode_one handles ESC prefixes by
 * recursing with Alt added, and also SS3, control bytes and UTF-8; decode_csi reads CSI parameters
 * and maps them through tilde_key and letter_key. Events queue in ready_ until next pops them
 * oldest first. input_drained reruns decoding with `drained` set, so a lone ESC or a short prefix
 * becomes a key instead of waiting.
 */
#include "tui/toolkit/keys.hpp"

#include <array>
#include <charconv>

#include "tui/toolkit/text.hpp"

namespace kestrune::tui {

namespace {

constexpr char kEsc = '\x1b';
// A sequence longer than this without its final byte is garbage, not a key still arriving.
constexpr std::size_t kMaxSequence = 32;
// ESC, '[', 'M' and three raw bytes: six in all.
constexpr std::size_t kX10MouseReport = 6;

// The byte count a lead byte promises. Continuation bytes, overlong leads (0xC0, 0xC1) and 0xF5
// and above count as 1, so a bad lead byte is never waited on.
std::size_t utf8_length(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
}

// xterm's modifier parameter: 1 + (Shift 1, Alt 2, Control 4, Meta 8).
Modifiers modifiers_from_param(unsigned p) noexcept {
    // A parameter of 0 or 1 carries no modifiers. For 5, bits is 4, which gives Control; for 4,
    // bits is 3, which gives Shift and Alt. The Meta bit (8) is not mapped.
    if (p < 2) return Modifiers::None;
    const unsigned bits = p - 1;
    Modifiers m = Modifiers::None;
    if (bits & 1) m = m | Modifiers::Shift;
    if (bits & 2) m = m | Modifiers::Alt;
    if (bits & 4) m = m | Modifiers::Control;
    return m;
}

// The number from "CSI n ~". The gaps at 16 and 22 are skipped in the function-key numbering: 11
// to 15 are F1 to F5, 17 to 21 are F6 to F10, and 23 and 24 are F11 and F12.
std::optional<KeyCode> tilde_key(unsigned n) noexcept {
    switch (n) {
        case 1:
        case 7: return KeyCode::of(Key::Home);
        case 2: return KeyCode::of(Key::Insert);
        case 3: return KeyCode::of(Key::Delete);
        case 4:
        case 8: return KeyCode::of(Key::End);
        case 5: return KeyCode::of(Key::PageUp);
        case 6: return KeyCode::of(Key::PageDown);
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: return KeyCode::function(static_cast<std::uint8_t>(n - 10));
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: return KeyCode::function(static_cast<std::uint8_t>(n - 11));
        case 23:
        case 24: return KeyCode::function(static_cast<std::uint8_t>(n - 12));
        default: return std::nullopt;
    }
}

// These final bytes are shared by CSI and SS3 sequences; P to S are F1 to F4.
std::optional<KeyCode> letter_key(char final) noexcept {
    switch (final) {
        case 'A': return KeyCode::of(Key::Up);
        case 'B': return KeyCode::of(Key::Down);
        case 'C': return KeyCode::of(Key::Right);
        case 'D': return KeyCode::of(Key::Left);
        case 'H': return KeyCode::of(Key::Home);
        case 'F': return KeyCode::of(Key::End);
        case 'P': return KeyCode::function(1);
        case 'Q': return KeyCode::function(2);
        case 'R': return KeyCode::function(3);
        case 'S': return KeyCode::function(4);
        default: return std::nullopt;
    }
}

// The numeric parameters of a CSI body ("1;5"); an empty or unreadable one reads as 0.
std::array<unsigned, 2> csi_params(std::string_view body) noexcept {
    // Only the first two parameters are kept and any later ones are ignored. "1;5" gives {1, 5},
    // "5" gives {5, 0} and "" gives {0, 0}. A failed from_chars leaves v at 0.
    std::array<unsigned, 2> out{0, 0};
    std::size_t idx = 0;
    while (idx < out.size()) {
        const std::size_t semi = body.find(';');
        const std::string_view part = body.substr(0, semi);
        unsigned v = 0;
        std::from_chars(part.data(), part.data() + part.size(), v);
        out[idx++] = v;
        if (semi == std::string_view::npos) break;
        body.remove_prefix(semi + 1);
    }
    return out;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) {
    // Bytes are appended before decoding, so a sequence split across two feeds is decoded whole.
    pending_.append(bytes);
    decode_all(false);
}

void KeyDecoder::input_drained() { decode_all(true); }

std::optional<KeyEvent> KeyDecoder::next() {
    if (ready_.empty()) return std::nullopt;
    KeyEvent e = ready_.front();
    ready_.pop_front();
    return e;
}

// A plain terminal reports no key kind, so every event is a Press.
void KeyDecoder::push(KeyCode code, Modifiers mods) { ready_.push_back(KeyEvent{code, mods, KeyKind::Press}); }

void KeyDecoder::decode_all(bool drained) {
    std::size_t used = 0;
    while (used < pending_.size()) {
        const std::size_t n = decode_one(std::string_view(pending_).substr(used), drained, Modifiers::None);
        // Stopping at the first incomplete key keeps events in byte order; later bytes are not
        // decoded ahead of it.
        if (n == 0) break;
        used += n;
    }
    // The used bytes are erased once, after the loop, rather than per key.
    pending_.erase(0, used);
}

std::size_t KeyDecoder::decode_one(std::string_view in, bool drained, Modifiers extra) {
    const auto b = static_cast<unsigned char>(in[0]);
    if (b == static_cast<unsigned char>(kEsc)) {
        if (in.size() == 1) {
            // A lone ESC may still start a sequence, so it waits until the reader reports drained
            // input.
            if (!drained) return 0;
            push(KeyCode::of(Key::Esc), extra);
            return 1;
        }
        if (in[1] == '[') return decode_csi(in, drained, extra);
        if (in[1] == 'O') {
            if (in.size() == 2) {
                if (!drained) return 0;
                // A drained "ESC O" is not an SS3 prefix, so it becomes Alt+O.
                push(KeyCode::character('O'), extra | Modifiers::Alt);
                return 2;
            }
            // "ESC O M" is the keypad Enter.
            if (in[2] == 'M') {
                push(KeyCode::of(Key::Enter), extra);
            } else if (auto k = letter_key(in[2])) {
                push(*k, extra);
            }
            return 3;  // unknown SS3 keys are dropped whole
        }
        if (in[1] == kEsc) {
            // ESC ESC is Alt+Esc, unless it starts Alt with an arrow or function key (ESC ESC [ A).
            if (in.size() == 2 && !drained) return 0;
            // For "ESC ESC [ A", decoding resumes at the second ESC with Alt added. n + 1 counts
            // the first ESC, and a 0 passes the incomplete state up.
            if (in.size() > 2 && (in[2] == '[' || in[2] == 'O')) {
                const std::size_t n = decode_one(in.substr(1), drained, extra | Modifiers::Alt);
                return n == 0 ? 0 : n + 1;
            }
            push(KeyCode::of(Key::Esc), extra | Modifiers::Alt);
            return 2;
        }
        // ESC before any other key adds Alt to it: ESC x is Alt+x, and ESC 0x03 is Alt with
        // Ctrl+c.
        const std::size_t n = decode_one(in.substr(1), drained, extra | Modifiers::Alt);
        return n == 0 ? 0 : n + 1;
    }
    switch (b) {
        case '\r':
        case '\n': push(KeyCode::of(Key::Enter), extra); return 1;
        case '\t': push(KeyCode::of(Key::Tab), extra); return 1;
        case 0x7F:
        case 0x08: push(KeyCode::of(Key::Backspace), extra); return 1;
        // NUL is what Ctrl+Space sends.
        case 0x00: push(KeyCode::character(' '), extra | Modifiers::Control); return 1;
        default: break;
    }
    if (b < 0x1B) {
        // 0x01 to 0x1A become Ctrl+a to Ctrl+z; 0x03 gives 'a' + 2 = 'c'. Tab, CR, LF and BS were
        // taken above.
        push(KeyCode::character(static_cast<char32_t>('a' + b - 1)), extra | Modifiers::Control);
        return 1;
    }
    if (b < 0x20) {
        // 0x1C to 0x1F become Ctrl+4 to Ctrl+7; 0x1C gives '4'.
        push(KeyCode::character(static_cast<char32_t>('4' + b - 0x1C)), extra | Modifiers::Control);
        return 1;
    }
    if (b < 0x80) {
        push(KeyCode::character(b), extra);
        return 1;
    }
    std::size_t pos = 0;
    const char32_t cp = decode_next(in, pos);
    // A character cut short at the end of the input gives U+FFFD with every byte used, while its
    // lead byte promised more; it waits even when drained.
    if (cp == kReplacementChar && pos == in.size() && utf8_length(b) > in.size()) return 0;  // rest to come
    switch (screen_char(cp)) {
        case ScreenChar::Shown: push(KeyCode::character(cp), extra); break;
        case ScreenChar::Replaced: push(KeyCode::character(kReplacementChar), extra); break;
        case ScreenChar::Dropped: break;  // typed text would carry it into a symbol or a setting
    }
    // pos is the number of bytes the character used, and they are consumed even when the character
    // is dropped.
    return pos;
}

std::size_t KeyDecoder::decode_csi(std::string_view in, bool drained, Modifiers extra) {
    // An old-style mouse report: CSI M and three raw bytes, which may look like any key. The rest of a
    // report is always on its way, so it is waited for even when the input is drained.
    if (in.size() >= 3 && in[2] == 'M') return in.size() >= kX10MouseReport ? kX10MouseReport : 0;
    std::size_t i = 2;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x40 && c <= 0x7E) break;   // final byte
        // A byte outside the parameter and intermediate range ends the attempt, and only the bytes
        // before it are consumed, so that byte is decoded afresh as the next key.
        if (c < 0x20 || c > 0x3F) return i;  // not a sequence: drop what came so far
        // Reaching kMaxSequence without a final byte drops what came so far.
        if (i >= kMaxSequence) return i;
        ++i;
    }
    if (i >= in.size()) {
        // A drained "ESC [" with nothing after it becomes Alt+'['.
        if (in.size() == 2 && drained) {
            push(KeyCode::character('['), extra | Modifiers::Alt);
            return 2;
        }
        // An unfinished body of kMaxSequence bytes or more is dropped; a shorter one waits for
        // more input.
        return in.size() >= kMaxSequence ? in.size() : 0;
    }
    const char final = in[i];
    const std::string_view body = in.substr(2, i - 2);
    const auto params = csi_params(body);
    // The second parameter carries the modifiers, so "ESC [ 1 ; 5 A" is Control with Up.
    const Modifiers mods = extra | modifiers_from_param(params[1]);
    if (final == '~') {
        if (auto k = tilde_key(params[0])) push(*k, mods);
    } else if (final == 'Z') {
        // Back-tab always carries Shift, with any parameter modifiers added.
        push(KeyCode::of(Key::BackTab), mods | Modifiers::Shift);
    } else if (auto k = letter_key(final)) {
        push(*k, mods);
    }
    // Sequences with an unknown final byte are consumed through that byte and produce no event;
    // this is how urxvt and SGR mouse reports (final M or m) are dropped.
    return i + 1;
}

}  // namespace kestrune::tui
