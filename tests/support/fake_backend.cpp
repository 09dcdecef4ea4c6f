/*
 * Implements the scripted terminal. Each step first checks its fail flag and returns an Error
 * without recording anything; otherwise it appends to calls. Writes collect in queued and a flush
 * moves them to written, so take sees only flushed bytes. Polls consume the script in order, and a
 * Signal step queues its number for take_signal to hand out later.
 */
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace kestrune::test {

Result<void> FakeBackend::enable_raw_mode() {
    if (fail_raw_on) return Error("raw on failed");
    calls.push_back("raw on");
    return {};
}

Result<void> FakeBackend::disable_raw_mode() {
    if (fail_raw_off) return Error("raw off failed");
    calls.push_back("raw off");
    return {};
}

Result<tui::Size> FakeBackend::size() {
    if (fail_size) return Error("size failed");
    return term_size;
}

Result<void> FakeBackend::write(std::string_view bytes) {
    // on_write runs before the failure checks, so it fires even for a write that then fails.
    if (on_write) on_write();
    if (fail_write) return Error("write failed");
    if (!fail_write_containing.empty() && bytes.find(fail_write_containing) != std::string_view::npos)
        return Error("write failed");
    calls.emplace_back(bytes);
    queued.append(bytes);
    return {};
}

Result<void> FakeBackend::flush() {
    if (fail_flush) {
        // A failed flush discards the queued bytes, so they never reach written.
        queued.clear();
        return Error("flush failed");
    }
    calls.push_back("flush");
    written += queued;
    queued.clear();
    return {};
}

Result<std::optional<tui::KeyEvent>> FakeBackend::poll_event(std::chrono::milliseconds timeout) {
    if (poll_timeout) {
        // A non-fatal check: a wrong timeout fails the test but the poll still answers.
        EXPECT_EQ(timeout, *poll_timeout);
    }
    ++polls;
    if (script.empty()) return Error("script ended");
    const Step step = script.front();
    script.pop_front();
    if (const auto* k = std::get_if<tui::KeyEvent>(&step)) return std::optional<tui::KeyEvent>(*k);
    if (const auto* f = std::get_if<Fail>(&step)) return Error(f->message);
    // A Signal step queues its number and, like a Timeout step, answers with no key.
    if (const auto* g = std::get_if<Signal>(&step)) signals.push_back(g->sig);
    return std::optional<tui::KeyEvent>();
}

std::optional<int> FakeBackend::take_signal() {
    if (signals.empty()) return std::nullopt;
    const int sig = signals.front();
    signals.pop_front();
    return sig;
}

std::string FakeBackend::take() { return std::exchange(written, std::string{}); }

// A first call of 0 returns 0, so callers compare an order of steps by comparing indexes.
int FakeBackend::find(const std::string& what) const {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == what || calls[i].find(what) != std::string::npos) return static_cast<int>(i);
    return -1;
}

int FakeBackend::count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls) n += c.find(what) != std::string::npos;
    return n;
}

}  // namespace kestrune::test
