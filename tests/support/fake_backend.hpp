#pragma once
// A scripted terminal for tests: records each step that succeeded, can fail any step, keeps what was
// flushed, and answers polls from a script.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tui/toolkit/backend.hpp"

namespace kestrune::test {

// What one poll answers: a key, a timeout, an error, or a signal that arrived (the poll then returns
// early without a key).
struct Timeout {};
struct Fail {
    std::string message;
};
struct Signal {
    int sig;
};
using Step = std::variant<tui::KeyEvent, Timeout, Fail, Signal>;

class FakeBackend : public tui::Backend {
public:
    tui::Size term_size{20, 5};
    // An exhausted script fails the poll, so every run ends.
    std::deque<Step> script;
    std::deque<int> signals;  // arrived and not taken yet
    // "raw on", "raw off", the bytes of each write, "flush": in order, failed steps left out.
    std::vector<std::string> calls;
    std::string written;  // everything flushed, in order
    std::string queued;   // written and not flushed yet
    bool fail_raw_on = false, fail_raw_off = false, fail_size = false, fail_write = false, fail_flush = false;
    std::string fail_write_containing;                      // fails a write holding these bytes
    std::function<void()> on_write;                         // called at the start of every write
    std::optional<std::chrono::milliseconds> poll_timeout;  // when set, every poll must wait this long
    int polls = 0;

    Result<void> enable_raw_mode() override;
    Result<void> disable_raw_mode() override;
    Result<tui::Size> size() override;
    Result<void> write(std::string_view bytes) override;
    Result<void> flush() override;
    Result<std::optional<tui::KeyEvent>> poll_event(std::chrono::milliseconds timeout) override;
    std::optional<int> take_signal() override;

    // Takes what was flushed since the last call.
    std::string take();
    // Index of the first call equal to (or, for writes, containing) `what`; -1 when none.
    int find(const std::string& what) const;
    // How many calls hold `what`.
    int count(const std::string& what) const;
};

}  // namespace kestrune::test
