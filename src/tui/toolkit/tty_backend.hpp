#pragma once
// The real terminal behind Backend: termios raw mode, TIOCGWINSZ size and keys read by polling.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <termios.h>

#include "core/result.hpp"
#include "tui/toolkit/backend.hpp"
#include "tui/toolkit/keys.hpp"
#include "tui/toolkit/signals.hpp"

namespace kestrune::tui {

// Fails with "standard input is not a terminal" or "standard output is not a terminal" (input first)
// when `in_fd` or `out_fd` is no terminal; checked before anything is written or any mode changed.
Result<void> require_terminal(int in_fd = 0, int out_fd = 1);

// Raw mode on `in_fd`, output to `out_fd`, size from TIOCGWINSZ, keys from polling `in_fd`; with a
// SignalPipe, poll_event also wakes on its signals. The bytes read go into `keys` when given, so what
// was read and not yet taken outlives the backend, else into a decoder of its own. The destructor puts
// the saved terminal modes back if raw mode is still on.
class TtyBackend final : public Backend {
public:
    explicit TtyBackend(int in_fd = 0, int out_fd = 1, SignalPipe* signals = nullptr, KeyDecoder* keys = nullptr)
        : in_fd_(in_fd), out_fd_(out_fd), signals_(signals), decoder_(keys != nullptr ? *keys : own_decoder_) {}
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
    int in_fd_;
    int out_fd_;
    SignalPipe* signals_;
    std::optional<termios> saved_;
    std::string out_;
    KeyDecoder own_decoder_;
    KeyDecoder& decoder_;
};

}  // namespace kestrune::tui
