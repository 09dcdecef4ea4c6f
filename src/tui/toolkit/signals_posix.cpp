#include "tui/toolkit/signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace kestrune::tui {
namespace {

// Every signal whose default is to end the process and that comes from outside (a kill, the terminal,
// a timer, a resource limit) rather than from a fault of the running instruction, which could not
// return to be taken later. PIPE is left out: it is ignored, see ignore_broken_pipes.
constexpr std::array kWatched = {
    SIGTERM,   SIGINT,  SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGTSTP,   SIGCONT,
};

volatile std::sig_atomic_t g_write_fd = -1;
std::array<struct sigaction, kWatched.size()> g_previous{};

void record(int sig) {
    const int saved = errno;
    const int fd = g_write_fd;
    const auto byte = static_cast<unsigned char>(sig);
    if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe already holds enough to act on
    errno = saved;
}

void unblock(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void end_process(int sig) {
    std::signal(sig, SIG_DFL);
    unblock(sig);
    std::raise(sig);
    std::_Exit(128 + sig);  // only when the signal did not end the process after all
}

void stop_process() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction ours {};
    sigaction(SIGTSTP, &dfl, &ours);
    unblock(SIGTSTP);
    std::raise(SIGTSTP);  // returns once the process is continued
    sigaction(SIGTSTP, &ours, nullptr);
}

}  // namespace

SignalAction action_of(int sig) noexcept {
    switch (sig) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
        case SIGQUIT:
        case SIGUSR1:
        case SIGUSR2:
        case SIGALRM:
        case SIGVTALRM:
        case SIGPROF:
        case SIGXCPU:
        case SIGXFSZ:
#ifdef SIGIO
        case SIGIO:
#endif
#ifdef SIGPWR
        case SIGPWR:
#endif
#ifdef SIGSTKFLT
        case SIGSTKFLT:
#endif
            return SignalAction::End;
        case SIGTSTP: return SignalAction::Stop;
        case SIGCONT: return SignalAction::Continue;
        default: return SignalAction::None;
    }
}

Result<std::unique_ptr<SignalPipe>> SignalPipe::install() {
    if (g_write_fd >= 0) return Error("signals are already watched");
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Error(std::system_category().message(errno));
    std::unique_ptr<SignalPipe> installed(new SignalPipe(fds[0], fds[1]));
    g_write_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = record;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // other threads' calls go on; poll() still wakes with EINTR
    for (std::size_t i = 0; i < kWatched.size(); ++i) sigaction(kWatched[i], &sa, &g_previous[i]);
    return installed;
}

SignalPipe::~SignalPipe() {
    for (std::size_t i = 0; i < kWatched.size(); ++i) sigaction(kWatched[i], &g_previous[i], nullptr);
    g_write_fd = -1;
    std::optional<int> late;
    while (auto sig = take()) {
        const SignalAction a = action_of(*sig);
        if (a == SignalAction::End || (a == SignalAction::Stop && !late)) late = *sig;
    }
    ::close(static_cast<int>(post_));
    ::close(static_cast<int>(wait_));
    if (late) {
        unblock(*late);
        std::raise(*late);
    }
}

std::optional<int> SignalPipe::take() noexcept {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(wait_), &byte, 1);
        if (n == 1) return static_cast<int>(byte);
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

void ignore_broken_pipes() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

SignalHooks SignalHooks::process() { return SignalHooks{end_process, stop_process}; }

}  // namespace kestrune::tui
