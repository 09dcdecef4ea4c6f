#pragma once
// What the toolkit needs of a terminal, behind a small interface that tests replace with a fake, and
// the alternate screen commands written through it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "tui/toolkit/keys.hpp"

namespace kestrune::tui {

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const Size&, const Size&) = default;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual Result<void> enable_raw_mode() = 0;
    virtual Result<void> disable_raw_mode() = 0;
    virtual Result<Size> size() = 0;
    // Queues bytes for the terminal; flush() sends them (a failed flush drops what it could not send).
    virtual Result<void> write(std::string_view bytes) = 0;
    virtual Result<void> flush() = 0;
    // Waits at most `timeout` for a key; no value when none came in time.
    virtual Result<std::optional<KeyEvent>> poll_event(std::chrono::milliseconds timeout) = 0;
    // A signal that came in since the last call (oldest first); poll_event returns early without a key
    // when one arrives. A backend that watches no signals never has one.
    virtual std::optional<int> take_signal() { return std::nullopt; }
};

// The alternate screen commands, written and flushed at once.
Result<void> enter_alternate_screen(Backend& backend);
Result<void> leave_alternate_screen(Backend& backend);

}  // namespace kestrune::tui
