#pragma once
// The RAII session that puts the terminal into raw mode and the alternate screen and always takes it
// out again, also for a while when the process is stopped.
#include <utility>

#include "core/result.hpp"
#include "tui/toolkit/backend.hpp"

namespace kestrune::tui {

// Raw mode on, then the alternate screen; finish() undoes both on every path, and the destructor runs
// it when nobody did (an exception, an early return).
class ScreenSession {
public:
    // On a failure to enter the alternate screen raw mode is switched off again (errors while undoing
    // are dropped) and the failure is returned.
    static Result<ScreenSession> start(Backend& backend);

    ScreenSession(ScreenSession&& other) noexcept : backend_(std::exchange(other.backend_, nullptr)) {}
    ScreenSession& operator=(ScreenSession&&) = delete;
    ScreenSession(const ScreenSession&) = delete;
    ~ScreenSession();

    // Raw mode off, then leave the alternate screen. A failure to switch raw mode off is returned and
    // the alternate screen is left as it is; a failure to leave it is returned. Runs once; later calls
    // succeed and do nothing.
    Result<void> finish();

    // For a failed set-up: raw mode off, then leave the alternate screen, each tried whatever the other
    // did; errors are dropped, since the set-up failure is what the caller reports.
    void abandon() noexcept;

    // Before the process stops: raw mode off, the cursor shown, the alternate screen left, each tried
    // whatever the other did (the first failure is returned). The session stays open for resume().
    Result<void> suspend();
    // After the process continued, whatever the terminal was left in meanwhile: the modes are read
    // again and raw mode put on, then the alternate screen entered. The screen's content is unknown
    // afterwards; the caller redraws in full.
    Result<void> resume();

private:
    explicit ScreenSession(Backend& backend) : backend_(&backend) {}
    Backend* backend_;
};

}  // namespace kestrune::tui
