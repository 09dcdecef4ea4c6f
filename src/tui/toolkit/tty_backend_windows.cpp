// Windows: the console. Output goes through virtual-terminal sequences in UTF-8; input comes as key
// records with processed input off, so Ctrl+C arrives as a key as it does from a raw terminal.
#include "tui/toolkit/tty_backend.hpp"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "core/utf8.hpp"

namespace kestrune::tui {

namespace {

Error os_error(DWORD err) { return Error(std::system_category().message(static_cast<int>(err))); }

HANDLE handle_of(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool is_console(int fd) {
    DWORD mode = 0;
    const HANDLE h = handle_of(fd);
    return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// The xterm sequence of a key without a character, its modifiers as the parameter xterm gives them.
std::optional<std::string> key_sequence(WORD vk, int mods) {
    const std::string m = mods == 0 ? "" : ";" + std::to_string(mods + 1);
    auto csi = [&](const char* final_byte) { return std::string("\x1b[") + (m.empty() ? "" : "1" + m) + final_byte; };
    auto tilde = [&](int n) { return "\x1b[" + std::to_string(n) + m + "~"; };
    switch (vk) {
        case VK_UP: return csi("A");
        case VK_DOWN: return csi("B");
        case VK_RIGHT: return csi("C");
        case VK_LEFT: return csi("D");
        case VK_HOME: return csi("H");
        case VK_END: return csi("F");
        case VK_INSERT: return tilde(2);
        case VK_DELETE: return tilde(3);
        case VK_PRIOR: return tilde(5);
        case VK_NEXT: return tilde(6);
        default: break;
    }
    static constexpr int kFunctionCodes[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    if (vk >= VK_F1 && vk <= VK_F12) return tilde(kFunctionCodes[vk - VK_F1]);
    return std::nullopt;
}

}  // namespace

struct TtyBackend::Platform {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    SignalPipe* signals = nullptr;
    bool raw = false;
    DWORD saved_in_mode = 0;
    DWORD saved_out_mode = 0;
    UINT saved_in_cp = 0;
    UINT saved_out_cp = 0;
    std::string out_bytes;
    KeyDecoder own_decoder;
    KeyDecoder* decoder = &own_decoder;
    char16_t high_surrogate = 0;  // the first half of a character that takes two records

    void restore() {
        ::SetConsoleMode(in, saved_in_mode);
        ::SetConsoleMode(out, saved_out_mode);
        ::SetConsoleCP(saved_in_cp);
        ::SetConsoleOutputCP(saved_out_cp);
        raw = false;
    }

    // One key record as the bytes a terminal sends for it, so one decoder serves both platforms; key
    // releases and lone modifier presses give nothing. Each record is a whole key: the decoder is told
    // so at once, and an Esc before another key stays Esc.
    void take(const KEY_EVENT_RECORD& k) {
        if (!k.bKeyDown) return;
        const DWORD state = k.dwControlKeyState;
        const bool shift = (state & SHIFT_PRESSED) != 0;
        const bool ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
        const bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
        std::string bytes;
        const int mods = (shift ? 1 : 0) | (alt ? 2 : 0) | (ctrl ? 4 : 0);
        if (auto seq = key_sequence(k.wVirtualKeyCode, mods)) {
            bytes = *seq;
        } else if (k.wVirtualKeyCode == VK_TAB && shift) {
            bytes = "\x1b[Z";
        } else if (k.wVirtualKeyCode == VK_ESCAPE) {
            bytes = "\x1b";  // by its key, not its character, which some consoles leave at 0
        } else {
            const auto unit = static_cast<char16_t>(k.uChar.UnicodeChar);
            if (unit == 0) return;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                high_surrogate = unit;
                return;
            }
            char32_t c = unit;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (high_surrogate == 0) return;
                c = 0x10000 + ((static_cast<char32_t>(high_surrogate) - 0xD800) << 10) + (unit - 0xDC00);
            }
            high_surrogate = 0;
            // AltGr reports Control and Alt with the character it makes: that is plain text.
            if (alt && !(ctrl && c >= 0x20)) bytes.push_back('\x1b');
            if (c == 0x08) c = 0x7F;  // Backspace, as a terminal sends it
            append_utf8(bytes, c);
        }
        const WORD repeat = k.wRepeatCount == 0 ? 1 : k.wRepeatCount;
        for (WORD i = 0; i < repeat; ++i) {
            decoder->feed(bytes);
            decoder->input_drained();
        }
    }
};

Result<void> require_terminal(int in_fd, int out_fd) {
    if (!is_console(in_fd)) return Error("standard input is not a terminal");
    if (!is_console(out_fd)) return Error("standard output is not a terminal");
    return {};
}

TtyBackend::TtyBackend(int in_fd, int out_fd, SignalPipe* signals, KeyDecoder* keys)
    : platform_(std::make_unique<Platform>()) {
    platform_->in = handle_of(in_fd);
    platform_->out = handle_of(out_fd);
    platform_->signals = signals;
    if (keys != nullptr) platform_->decoder = keys;
}

TtyBackend::~TtyBackend() {
    if (platform_->raw) platform_->restore();
}

Result<void> TtyBackend::enable_raw_mode() {
    Platform& p = *platform_;
    if (p.raw) return {};
    if (!::GetConsoleMode(p.in, &p.saved_in_mode) || !::GetConsoleMode(p.out, &p.saved_out_mode))
        return os_error(::GetLastError());
    p.saved_in_cp = ::GetConsoleCP();
    p.saved_out_cp = ::GetConsoleOutputCP();
    // No processed, line or echo input: every key, Ctrl+C too, comes as a record; window events tell of
    // a resize. Extended flags without quick edit: a mouse click does not freeze the output.
    const DWORD in_mode = ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
    const DWORD out_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
    if (!::SetConsoleMode(p.in, in_mode) || !::SetConsoleMode(p.out, out_mode) || !::SetConsoleOutputCP(CP_UTF8)) {
        const DWORD err = ::GetLastError();
        p.restore();
        return os_error(err);
    }
    ::SetConsoleCP(CP_UTF8);
    p.raw = true;
    return {};
}

Result<void> TtyBackend::disable_raw_mode() {
    if (platform_->raw) platform_->restore();
    return {};
}

Result<Size> TtyBackend::size() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(platform_->out, &info)) return os_error(::GetLastError());
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    return Size{static_cast<std::uint16_t>(std::clamp(width, 0, 0xFFFF)),
                static_cast<std::uint16_t>(std::clamp(height, 0, 0xFFFF))};
}

Result<void> TtyBackend::write(std::string_view bytes) {
    platform_->out_bytes.append(bytes);
    return {};
}

Result<void> TtyBackend::flush() {
    std::string& out = platform_->out_bytes;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t left = out.size() - done;
        DWORD n = 0;
        if (!::WriteFile(platform_->out, out.data() + done, static_cast<DWORD>(std::min<std::size_t>(left, 1u << 20)),
                         &n, nullptr) ||
            n == 0) {
            // What could not be sent is dropped: resending a stale command later would do more harm.
            const DWORD err = ::GetLastError();
            out.clear();
            return os_error(err == ERROR_SUCCESS ? ERROR_WRITE_FAULT : err);
        }
        done += n;
    }
    out.clear();
    return {};
}

std::optional<int> TtyBackend::take_signal() {
    if (!platform_->signals) return std::nullopt;
    return platform_->signals->take();
}

Result<std::optional<KeyEvent>> TtyBackend::poll_event(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    Platform& p = *platform_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto e = p.decoder->next()) return std::optional<KeyEvent>(*e);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const DWORD wait = left.count() > 0 ? static_cast<DWORD>(std::min<long long>(left.count(), 60'000)) : 0;
        HANDLE handles[2] = {p.in, p.signals ? reinterpret_cast<HANDLE>(p.signals->wait_handle()) : nullptr};
        const DWORD ready = ::WaitForMultipleObjects(p.signals ? 2 : 1, handles, FALSE, wait);
        if (ready == WAIT_TIMEOUT) {
            if (wait == 0) return std::optional<KeyEvent>{};
            continue;
        }
        if (ready == WAIT_OBJECT_0 + 1) return std::optional<KeyEvent>{};  // the caller takes the signal
        if (ready != WAIT_OBJECT_0) return os_error(::GetLastError());
        INPUT_RECORD records[64];
        DWORD got = 0;
        if (!::ReadConsoleInputW(p.in, records, 64, &got)) return os_error(::GetLastError());
        // Size changes need nothing here: the size is read again before each frame.
        for (DWORD i = 0; i < got; ++i)
            if (records[i].EventType == KEY_EVENT) p.take(records[i].Event.KeyEvent);
    }
}

}  // namespace kestrune::tui
