#pragma once
// The signals a full-screen program must answer so the terminal is never left broken: the ending ones
// (TERM, INT, HUP, QUIT, USR1, USR2, ALRM, VTALRM, PROF, XCPU, XFSZ and, where they exist, IO, PWR and
// STKFLT), the stop from job control (TSTP) and the continue after it (CONT). Handlers
// only write the signal's number into a pipe; the UI loop reads it there and acts, since nothing that
// touches the terminal is safe inside a handler.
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

    // Readable while a signal waits to be taken.
    int fd() const noexcept { return read_fd_; }
    // The oldest signal not yet taken.
    std::optional<int> take() noexcept;

private:
    SignalPipe(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
    int read_fd_;
    int write_fd_;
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
    // Stops the process until it is continued.
    std::function<void()> stop;
    static SignalHooks process();
};

}  // namespace kestrune::tui
