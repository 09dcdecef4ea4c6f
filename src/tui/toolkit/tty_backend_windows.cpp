// Windows: the console. Output goes through virtual-terminal sequences in UTF-8; input comes as key
// records with processed input off, so Ctrl+C arrives as a key as it does from a raw terminal.
#include "tui/toolkit/tty_backend.hpp"

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tui/toolkit/console_keys.hpp"
#include "tui/toolkit/console_pieces.hpp"
#include "tui/toolkit/console_windows.hpp"

namespace kestrune::tui {

namespace {

Error os_error(DWORD err) { return Error(std::system_category().message(static_cast<int>(err))); }

// ESC 7 and ESC 8 save and restore the cursor's place and attributes.
constexpr std::string_view kSaveCursorAndReturn = "\x1b\x37\r";
constexpr std::string_view kRestoreCursor = "\x1b\x38";

bool is_console(int fd) {
    DWORD mode = 0;
    const HANDLE h = process_console().handle_of(fd);
    return h != INVALID_HANDLE_VALUE && h != nullptr && process_console().get_mode(h, mode);
}

}  // namespace

struct TtyBackend::Platform {
    Console& con = process_console();
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    SignalPipe* signals = nullptr;
    bool raw = false;
    DWORD saved_in_mode = 0;
    DWORD saved_out_mode = 0;
    UINT saved_in_cp = 0;
    UINT saved_out_cp = 0;
    CONSOLE_CURSOR_INFO saved_cursor{};
    bool cursor_saved = false;
    std::string out_bytes;
    std::string piece;
    bool parked = false;         // the last write saved the cursor's place and ended with a carriage return
    bool vt_given_back = false;  // raw mode turned VT processing on, and leaving it turned it off again
    KeyDecoder own_decoder;
    KeyDecoder* decoder = &own_decoder;
    ConsoleKeyReader key_reader;
    std::optional<int> held_signal;  // taken from the watch while looking for a Ctrl+C event

    // Ctrl+C reaches some consoles as a control event even with processed input off: it is the key,
    // as everywhere else, so it quits the normal view and types a letter in a dialog.
    std::optional<int> take_signal() {
        if (held_signal) return std::exchange(held_signal, std::nullopt);
        while (auto sig = signals->take()) {
            if (*sig != CTRL_C_EVENT) return sig;
            decoder->feed("\x03");
            decoder->input_drained();
        }
        return std::nullopt;
    }

    Result<void> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            DWORD n = 0;
            const auto len = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
            if (!con.write(out, bytes.data(), len, n) || n == 0) {
                const DWORD err = ::GetLastError();
                return os_error(err == ERROR_SUCCESS ? ERROR_WRITE_FAULT : err);
            }
            bytes.remove_prefix(n);
        }
        return {};
    }

    // Wine's console keeps every byte written, escapes too, as a cell of one row of its own buffer
    // and passes the changed cells on in column order: a write that runs past the row's end overwrites
    // its own start. There each write in the VT mode fits the row and ends by saving the cursor and
    // going back to column 0; the next one starts by restoring it. Other consoles act on the escapes
    // and take the output as it is.
    Result<void> send(std::string_view bytes) {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!raw) return write_after_raw(bytes);
        if (!con.keeps_escapes_as_cells() || !con.screen_buffer_info(out, info)) return write_all(bytes);
        const auto width = static_cast<std::size_t>(std::max<SHORT>(info.dwSize.X, 0));
        const auto column = static_cast<std::size_t>(std::max<SHORT>(info.dwCursorPosition.X, 0));
        while (!bytes.empty()) {
            // The piece starts after the restore (or at the cursor); the save and a spare cell follow it.
            const std::size_t start = parked ? kRestoreCursor.size() : column;
            const std::size_t room = width > start + 3 ? width - start - 3 : 1;
            const std::size_t n = console_piece(bytes, room);
            piece.assign(parked ? kRestoreCursor : std::string_view{});
            piece.append(bytes.substr(0, n));
            piece.append(kSaveCursorAndReturn);
            // What could not be sent is dropped: resending a stale command later would do more harm.
            if (auto r = write_all(piece); !r) {
                parked = false;
                return r;
            }
            parked = true;
            bytes.remove_prefix(n);
        }
        return {};
    }

    // What comes after raw mode (leaving the alternate screen, showing the cursor) is escapes, which a
    // console acts on only with VT processing on: it is on for those writes alone, so the console is
    // as it was between them.
    Result<void> write_after_raw(std::string_view bytes) {
        if (!vt_given_back || bytes.empty()) return write_all(bytes);
        con.set_mode(out, saved_out_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        auto r = write_all(bytes);
        con.set_mode(out, saved_out_mode);
        return r;
    }

    void restore() {
        con.set_mode(in, saved_in_mode);
        con.set_mode(out, saved_out_mode);
        con.set_input_code_page(saved_in_cp);
        con.set_output_code_page(saved_out_cp);
        if (cursor_saved) con.set_cursor_info(out, saved_cursor);
        raw = false;
        parked = false;
        vt_given_back = (saved_out_mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0;
    }

    // Each record is a whole key: the decoder is told so at once, and an Esc before another key stays Esc.
    void take(const KEY_EVENT_RECORD& k) {
        const std::string bytes =
            key_reader.bytes_of(ConsoleKey{k.bKeyDown != 0, k.wRepeatCount, k.wVirtualKeyCode, k.wVirtualScanCode,
                                           static_cast<char16_t>(k.uChar.UnicodeChar), k.dwControlKeyState});
        if (bytes.empty()) return;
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

Result<void> require_screen_type() { return {}; }

TtyBackend::TtyBackend(int in_fd, int out_fd, SignalPipe* signals, KeyDecoder* keys)
    : platform_(std::make_unique<Platform>()) {
    platform_->in = platform_->con.handle_of(in_fd);
    platform_->out = platform_->con.handle_of(out_fd);
    platform_->signals = signals;
    if (keys != nullptr) platform_->decoder = keys;
}

TtyBackend::~TtyBackend() {
    if (platform_->raw) platform_->restore();
}

Result<void> TtyBackend::enable_raw_mode() {
    Platform& p = *platform_;
    if (p.raw) return {};
    Console& con = p.con;
    p.cursor_saved = false;  // a cursor saved by an earlier run is not this console's now
    if (!con.get_mode(p.in, p.saved_in_mode) || !con.get_mode(p.out, p.saved_out_mode))
        return os_error(::GetLastError());
    p.saved_in_cp = con.input_code_page();
    p.saved_out_cp = con.output_code_page();
    // No processed, line or echo input: every key, Ctrl+C too, comes as a record; window events tell of
    // a resize. Extended flags without quick edit: a mouse click does not freeze the output.
    const DWORD in_mode = ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
    const DWORD out_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
    if (!con.set_mode(p.in, in_mode) || !con.set_mode(p.out, out_mode) || !con.set_output_code_page(CP_UTF8)) {
        const DWORD err = ::GetLastError();
        p.restore();
        return os_error(err);
    }
    con.set_input_code_page(CP_UTF8);
    // The cursor is hidden by the console's own call as well as by the escape sequence, which some
    // consoles ignore; it comes back as it was.
    p.cursor_saved = con.cursor_info(p.out, p.saved_cursor);
    if (p.cursor_saved) {
        CONSOLE_CURSOR_INFO hidden = p.saved_cursor;
        hidden.bVisible = FALSE;
        con.set_cursor_info(p.out, hidden);
    }
    p.raw = true;
    return {};
}

Result<void> TtyBackend::disable_raw_mode() {
    if (platform_->raw) platform_->restore();
    return {};
}

Result<Size> TtyBackend::size() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!platform_->con.screen_buffer_info(platform_->out, info)) return os_error(::GetLastError());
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
    Platform& p = *platform_;
    Result<void> r = p.send(p.out_bytes);
    p.out_bytes.clear();
    return r;
}

std::optional<int> TtyBackend::take_signal() { return platform_->signals ? platform_->take_signal() : std::nullopt; }

Result<std::optional<KeyEvent>> TtyBackend::poll_event(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    Platform& p = *platform_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto e = p.decoder->next()) return std::optional<KeyEvent>(*e);
        if (p.held_signal) return std::optional<KeyEvent>{};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const DWORD wait = left.count() > 0 ? static_cast<DWORD>(std::min<long long>(left.count(), 60'000)) : 0;
        HANDLE handles[2] = {p.in, p.signals ? reinterpret_cast<HANDLE>(p.signals->wait_handle()) : nullptr};
        const DWORD ready = ::WaitForMultipleObjects(p.signals ? 2 : 1, handles, FALSE, wait);
        if (ready == WAIT_TIMEOUT) {
            if (wait == 0) return std::optional<KeyEvent>{};
            continue;
        }
        if (ready == WAIT_OBJECT_0 + 1) {
            p.held_signal = p.take_signal();  // the caller takes it; a Ctrl+C event became a key
            continue;
        }
        if (ready != WAIT_OBJECT_0) return os_error(::GetLastError());
        INPUT_RECORD records[64];
        DWORD got = 0;
        if (!p.con.read_input(p.in, records, 64, got)) return os_error(::GetLastError());
        // The size is read again before each frame; a resize only hurries the next one.
        bool resized = false;
        for (DWORD i = 0; i < got; ++i) {
            if (records[i].EventType == KEY_EVENT) p.take(records[i].Event.KeyEvent);
            if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) resized = true;
        }
        if (resized) {
            if (auto e = p.decoder->next()) return std::optional<KeyEvent>(*e);
            return std::optional<KeyEvent>{};
        }
    }
}

}  // namespace kestrune::tui
