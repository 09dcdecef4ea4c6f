#include "tui/toolkit/screen_session.hpp"

#include "tui/toolkit/escapes.hpp"

namespace kestrune::tui {

Result<ScreenSession> ScreenSession::start(Backend& backend) {
    if (auto r = backend.enable_raw_mode(); !r) return std::move(r).error();
    if (auto r = enter_alternate_screen(backend); !r) {
        (void)backend.disable_raw_mode();
        return std::move(r).error();
    }
    return ScreenSession(backend);
}

ScreenSession::~ScreenSession() { (void)finish(); }

Result<void> ScreenSession::finish() {
    Backend* b = std::exchange(backend_, nullptr);
    if (!b) return {};
    if (auto r = b->disable_raw_mode(); !r) return r;
    return leave_alternate_screen(*b);
}

void ScreenSession::abandon() noexcept {
    Backend* b = std::exchange(backend_, nullptr);
    if (!b) return;
    try {
        (void)b->disable_raw_mode();
        (void)leave_alternate_screen(*b);
    } catch (...) {
        // the set-up failure is reported; nothing more can be done here
    }
}

Result<void> ScreenSession::suspend() {
    if (!backend_) return {};
    Result<void> first = backend_->disable_raw_mode();
    Result<void> shown = backend_->write(kShowCursor);
    if (shown) shown = leave_alternate_screen(*backend_);
    if (!first) return first;
    return shown;
}

Result<void> ScreenSession::resume() {
    if (!backend_) return {};
    // Switched off first so that enabling reads the modes the terminal has now, not the ones of before.
    if (auto r = backend_->disable_raw_mode(); !r) return r;
    if (auto r = backend_->enable_raw_mode(); !r) return r;
    return enter_alternate_screen(*backend_);
}

}  // namespace kestrune::tui
