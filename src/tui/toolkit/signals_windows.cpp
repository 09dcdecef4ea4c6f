// Windows: the console's control events stand for the signals. The handler runs on a thread of its own
// that the system starts, so it queues the event and sets an event object the terminal backend waits
// on. For a close, logoff or shutdown the process ends as soon as the handler returns, so the handler
// first waits, within the few seconds the system grants, until the UI loop has given the console back.
// There is no job control: nothing ever asks for a stop.
#include "tui/toolkit/signals.hpp"

#include <windows.h>

#include <deque>
#include <mutex>
#include <system_error>

#include "tui/toolkit/console_windows.hpp"

namespace kestrune::tui {
namespace {

struct Watch {
    Console* con = nullptr;  // the console the handler is registered with
    std::mutex mu;
    std::deque<int> queued;     // guarded by mu
    HANDLE ready = nullptr;     // set while something is queued
    HANDLE released = nullptr;  // set once the console is given back
};

Watch* g_watch = nullptr;  // written only while no handler is installed

// The events that leave the process no choice: it ends when the handler returns.
bool final_event(DWORD type) {
    return type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI on_control(DWORD type) {
    Watch* w = g_watch;
    if (w == nullptr || action_of(static_cast<int>(type)) == SignalAction::None) return FALSE;
    {
        std::lock_guard lock(w->mu);
        w->queued.push_back(static_cast<int>(type));
        ::SetEvent(w->ready);
    }
    if (final_event(type)) ::WaitForSingleObject(w->released, 4000);
    return TRUE;
}

[[noreturn]] void end_process(int) {
    if (Watch* w = g_watch) ::SetEvent(w->released);
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

SignalAction action_of(int sig) noexcept {
    switch (sig) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: return SignalAction::End;
        default: return SignalAction::None;
    }
}

Result<std::unique_ptr<SignalPipe>> SignalPipe::install() {
    if (g_watch != nullptr) return Error("signals are already watched");
    auto* w = new Watch();
    w->con = &process_console();
    w->ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->ready == nullptr || w->released == nullptr) {
        const DWORD err = ::GetLastError();
        if (w->ready) ::CloseHandle(w->ready);
        if (w->released) ::CloseHandle(w->released);
        delete w;
        return Error(std::system_category().message(static_cast<int>(err)));
    }
    g_watch = w;
    if (!w->con->set_control_handler(on_control, true)) {
        const DWORD err = ::GetLastError();
        g_watch = nullptr;
        ::CloseHandle(w->ready);
        ::CloseHandle(w->released);
        delete w;
        return Error(std::system_category().message(static_cast<int>(err)));
    }
    return std::unique_ptr<SignalPipe>(
        new SignalPipe(reinterpret_cast<std::intptr_t>(w->ready), reinterpret_cast<std::intptr_t>(w)));
}

SignalPipe::~SignalPipe() {
    auto* w = reinterpret_cast<Watch*>(post_);
    w->con->set_control_handler(on_control, false);
    bool late = false;
    while (auto sig = take()) late = late || action_of(*sig) == SignalAction::End;
    ::SetEvent(w->released);
    g_watch = nullptr;
    // A handler still waiting on `released` has been let go; the objects stay for it.
    if (late) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

std::optional<int> SignalPipe::take() noexcept {
    auto* w = reinterpret_cast<Watch*>(post_);
    std::lock_guard lock(w->mu);
    if (w->queued.empty()) return std::nullopt;
    const int sig = w->queued.front();
    w->queued.pop_front();
    if (w->queued.empty()) ::ResetEvent(w->ready);
    return sig;
}

// A write to a closed socket fails with an error on Windows: there is no signal to ignore.
void ignore_broken_pipes() noexcept {}

SignalHooks SignalHooks::process() { return SignalHooks{end_process, nullptr}; }

}  // namespace kestrune::tui
