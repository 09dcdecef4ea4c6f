#pragma once
// The real terminal behind Backend, one implementation per platform: on POSIX termios raw mode,
// TIOCGWINSZ size and keys read by polling; on Windows the console's modes, its screen buffer's window
// and ReadConsoleInputW, with output through virtual-terminal sequences.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "tui/toolkit/backend.hpp"
#include "tui/toolkit/keys.hpp"
#include "tui/toolkit/signals.hpp"

namespace kestrune::tui {

// Fails with "standard input is not a terminal" or "standard output is not a terminal" (input first)
// when `in_fd` or `out_fd` is no terminal (on Windows: no console); checked before anything is written
// or any mode changed. The descriptors are the C runtime's on both platforms.
Result<void> require_terminal(int in_fd = 0, int out_fd = 1);

// Fails when the terminal's type cannot show the full-screen view: on POSIX by TERM
// (require_screen_terminal); on Windows TERM plays no part (it is normally unset), so never.
Result<void> require_screen_type();

// Raw mode on `in_fd`, output to `out_fd`; with a SignalPipe, poll_event also wakes on its signals.
// The input goes into `keys` when given (on Windows as the bytes a terminal sends for each key), so
// what was read and not yet taken outlives the backend, else into a decoder of its own. The destructor
// puts the saved modes back if raw mode is still on.
class TtyBackend final : public Backend {
public:
    explicit TtyBackend(int in_fd = 0, int out_fd = 1, SignalPipe* signals = nullptr, KeyDecoder* keys = nullptr);
    TtyBackend(const TtyBackend&) = delete;
    TtyBackend& operator=(const TtyBackend&) = delete;
    ~TtyBackend() override;

    Result<void> enable_raw_mode() override;
    Result<void> disable_raw_mode() override;
    Result<Size> size() override;
    Result<void> write(std::string_view bytes) override;
    Result<void> flush() override;
    Result<std::optional<KeyEvent>> poll_event(std::chrono::milliseconds timeout) override;
    std::optional<int> take_signal() override;

private:
    struct Platform;  // the saved modes and the handles, per platform
    std::unique_ptr<Platform> platform_;
};

}  // namespace kestrune::tui
