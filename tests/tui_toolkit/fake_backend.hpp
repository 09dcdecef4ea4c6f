/*
 * Stands in for a terminal backend in tests. Raw-mode switches and flushes are logged to calls in
 * order, and each step fails when its own flag is set. Writes queue until flush moves them to
 * written. poll_event hands out the scripted keys from the front of the deque, and gives an empty
 * optional once none are left.
 */
#pragma once
// A scripted terminal for tests: records every call, can fail any step, and keeps what was written.
#include <deque>
#include <string>
#include <vector>

#include "tui/toolkit/backend.hpp"

namespace kestrune::tui::testing {

class FakeBackend : public Backend {
public:
    Size term_size{20, 5};
    std::vector<std::string> calls;
    std::string written;  // everything flushed, in order
    std::string queued;
    std::deque<KeyEvent> keys;
    bool fail_raw_on = false, fail_raw_off = false, fail_size = false, fail_write = false, fail_flush = false;

    // The call is logged before the flag is checked, so a failed switch still shows in calls.
    Result<void> enable_raw_mode() override {
        calls.push_back("raw on");
        if (fail_raw_on) return Error("raw on failed");
        return {};
    }
    Result<void> disable_raw_mode() override {
        calls.push_back("raw off");
        if (fail_raw_off) return Error("raw off failed");
        return {};
    }
    Result<Size> size() override {
        if (fail_size) return Error("size failed");
        return term_size;
    }
    Result<void> write(std::string_view bytes) override {
        if (fail_write) return Error("write failed");
        queued.append(bytes);
        return {};
    }
    // A failing flush throws away the queued bytes and logs nothing, so a later flush sends only
    // what was written after the failure.
    Result<void> flush() override {
        if (fail_flush) {
            queued.clear();
            return Error("flush failed");
        }
        calls.push_back("flush:" + queued);
        written += queued;
        queued.clear();
        return {};
    }
    // The timeout is ignored: with no keys left it returns at once, with no wait.
    Result<std::optional<KeyEvent>> poll_event(std::chrono::milliseconds) override {
        if (keys.empty()) return std::optional<KeyEvent>{};
        KeyEvent k = keys.front();
        keys.pop_front();
        return std::optional<KeyEvent>(k);
    }
    // Takes what was flushed since the last call.
    std::string take() { return std::exchange(written, std::string{}); }
};

}  // namespace kestrune::tui::testing
