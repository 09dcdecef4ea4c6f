#pragma once
// A console of the tests' own in the system's place (tui/toolkit/console_windows.hpp), for what Wine's
// console cannot show: it keeps the modes, code pages, cursor and window a real one keeps, hands out
// input records one batch per read, keeps what the program writes, and delivers control events to the
// handler the program registered, each on a thread of its own as the system does.
#include <windows.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tui/toolkit/console_windows.hpp"

namespace kestrune::test {

// What the program must give back as it found it.
struct ConsoleState {
    DWORD in_mode = 0;
    DWORD out_mode = 0;
    UINT in_cp = 0;
    UINT out_cp = 0;
    DWORD cursor_size = 0;
    bool cursor_visible = false;
    friend bool operator==(const ConsoleState&, const ConsoleState&) = default;
};

class FakeConsole final : public tui::Console {
public:
    // A console as a shell leaves it: cooked input with quick edit, plain output, the OEM code pages, a
    // visible cursor and an 80 by 24 window. Put in the system's place while it lives.
    FakeConsole();
    ~FakeConsole() override;
    FakeConsole(const FakeConsole&) = delete;
    FakeConsole& operator=(const FakeConsole&) = delete;

    static ConsoleState shell_state();
    ConsoleState state() const;
    // The window's size, as the screen buffer reports it from now on.
    void resize_window(SHORT width, SHORT height);
    // Descriptor 0 is the input, 1 the output; a stream set false here is no console.
    bool input_is_console = true;
    bool output_is_console = true;
    // Names of calls ("set_mode in", "set_mode out", "set_input_code_page", "set_output_code_page",
    // "cursor_info", "set_cursor_info") that fail the next time they are made.
    std::set<std::string> fail_next;
    // Called after every read of the screen buffer (once a frame), with how many there were so far.
    std::function<void(int)> on_size_read;
    // Whether it passes escapes on as cells, as Wine's console does.
    bool escapes_as_cells = false;

    // One read takes one batch, all of it.
    void push(std::vector<INPUT_RECORD> batch);
    // Everything written to the output so far.
    std::string written() const;
    // What was written while the output mode had no VT processing, where a console prints escapes.
    std::string written_without_vt() const;
    // Runs the registered handler with `event` on a new thread; what it returned, once it did.
    std::shared_future<BOOL> send_control(DWORD event);

    HANDLE handle_of(int fd) override;
    bool get_mode(HANDLE h, DWORD& mode) override;
    bool set_mode(HANDLE h, DWORD mode) override;
    UINT input_code_page() override;
    UINT output_code_page() override;
    bool set_input_code_page(UINT cp) override;
    bool set_output_code_page(UINT cp) override;
    bool screen_buffer_info(HANDLE out, CONSOLE_SCREEN_BUFFER_INFO& info) override;
    bool cursor_info(HANDLE out, CONSOLE_CURSOR_INFO& info) override;
    bool set_cursor_info(HANDLE out, const CONSOLE_CURSOR_INFO& info) override;
    bool read_input(HANDLE in, INPUT_RECORD* records, DWORD capacity, DWORD& got) override;
    bool set_control_handler(PHANDLER_ROUTINE handler, bool add) override;
    bool write(HANDLE out, const char* bytes, DWORD size, DWORD& written) override;
    bool keeps_escapes_as_cells() override { return escapes_as_cells; }

private:
    bool fails(const char* call);
    bool known(HANDLE h) const;

    mutable std::mutex mu_;
    ConsoleState state_ = shell_state();
    SHORT width_ = 80;
    SHORT height_ = 24;
    int size_reads_ = 0;
    std::string written_without_vt_;
    std::vector<std::vector<INPUT_RECORD>> batches_;
    PHANDLER_ROUTINE handler_ = nullptr;
    std::vector<std::thread> handler_threads_;
    HANDLE input_ = nullptr;  // an event, set while a batch waits
    HANDLE output_ = INVALID_HANDLE_VALUE;
    HANDLE output_reader_ = INVALID_HANDLE_VALUE;
    tui::ConsoleOverride override_;
};

// Input records as a console makes them.
INPUT_RECORD key_down(WORD virtual_key, wchar_t unit, DWORD control_state = 0, WORD repeat = 1);
INPUT_RECORD key_up(WORD virtual_key, wchar_t unit, DWORD control_state = 0);
INPUT_RECORD window_resized(SHORT width, SHORT height);

}  // namespace kestrune::test
