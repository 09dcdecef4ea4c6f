#pragma once
// The signals a full-screen program must answer so the terminal is never left broken: the ending ones
// (TERM, INT, HUP, QUIT, USR1, USR2, ALRM, VTALRM, PROF, XCPU, XFSZ and, where they exist, IO, PWR and
// STKFLT), the stop from job control (TSTP) and the continue after it (CONT). Handlers
// only write the signal's number into a pipe; the UI loop reads it there and acts, since nothing that
// touches the terminal is safe inside a handler. On Windows the console's control events (Ctrl+C,
// Ctrl+Break, close, logoff, shutdown) stand for the ending signals, each queued as its event number;
// nothing there stops or continues the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.hpp"

namespace kestrune::tui {

enum class SignalAction { None, End, Stop, Continue };

// What a signal asks of the program; None for signals the pipe does not handle.
SignalAction action_of(int sig) noexcept;

// The signals above, each written by its handler into a pipe as its number; the handlers are installed
// for the object's lifetime, one object at a time.
class SignalPipe {
public:
    static Result<std::unique_ptr<SignalPipe>> install();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;
    // The previous handlers go back; an ending or stop signal recorded but never taken is then raised
    // again, so it is not lost between the last look and now.
    ~SignalPipe();

    // What the terminal backend waits on, ready while a signal waits to be taken: the pipe's read end
    // on POSIX, an event object's handle on Windows.
    std::intptr_t wait_handle() const noexcept { return wait_; }
    // The oldest signal not yet taken.
    std::optional<int> take() noexcept;

private:
    SignalPipe(std::intptr_t wait, std::intptr_t post) : wait_(wait), post_(post) {}
    std::intptr_t wait_;
    std::intptr_t post_;  // the pipe's write end on POSIX, the watch's state on Windows
};

// From now on a write to a pipe or socket whose reader is gone fails with EPIPE, which its writer
// handles as the error it is (a feed reconnects, the terminal's write ends the run), instead of the
// signal ending the whole program from inside that write. For the rest of the process, as its
// disposition is.
void ignore_broken_pipes() noexcept;

// What the UI loop does to the process once the terminal is given back; tests replace both.
struct SignalHooks {
    // Ends the process by the signal as a shell expects: default disposition, raised again.
    std::function<void(int)> end;
    // Stops the process until it is continued; empty where there is no job control (Windows), and
    // then Ctrl+Z does nothing.
    std::function<void()> stop;
    static SignalHooks process();
};

}  // namespace kestrune::tui
