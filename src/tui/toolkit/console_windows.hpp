#pragma once
// Windows: the console calls the terminal backend and the control-event watch make, behind one small
// interface, so that tests can put a console of their own in the system's place and show what a real
// console does and Wine's does not (resize events, Ctrl+C as a key, the close event). Windows only.
#include <windows.h>

namespace kestrune::tui {

// Each call is the Win32 call of the same name; a failed one leaves its error for GetLastError.
class Console {
public:
    virtual ~Console() = default;
    // The handle behind a C runtime descriptor; INVALID_HANDLE_VALUE for none.
    virtual HANDLE handle_of(int fd) = 0;
    virtual bool get_mode(HANDLE h, DWORD& mode) = 0;
    virtual bool set_mode(HANDLE h, DWORD mode) = 0;
    virtual UINT input_code_page() = 0;
    virtual UINT output_code_page() = 0;
    virtual bool set_input_code_page(UINT cp) = 0;
    virtual bool set_output_code_page(UINT cp) = 0;
    virtual bool screen_buffer_info(HANDLE out, CONSOLE_SCREEN_BUFFER_INFO& info) = 0;
    virtual bool cursor_info(HANDLE out, CONSOLE_CURSOR_INFO& info) = 0;
    virtual bool set_cursor_info(HANDLE out, const CONSOLE_CURSOR_INFO& info) = 0;
    // The input handle is a waitable object, signalled while records wait; this reads what waits.
    virtual bool read_input(HANDLE in, INPUT_RECORD* records, DWORD capacity, DWORD& got) = 0;
    virtual bool set_control_handler(PHANDLER_ROUTINE handler, bool add) = 0;
    // WriteFile.
    virtual bool write(HANDLE out, const char* bytes, DWORD size, DWORD& written) = 0;
    // Whether the console keeps every byte written, escapes too, as a cell of a row and passes the
    // cells on to a terminal of its own (Wine's), instead of acting on the escapes.
    virtual bool keeps_escapes_as_cells() = 0;
};

// The process's console: the system's, or the one a ConsoleOverride put in its place.
Console& process_console();

// Puts `replacement` in the system's place for the object's lifetime, one at a time. For tests: set
// up before the backend or the watch that uses it, and gone after them.
class ConsoleOverride {
public:
    explicit ConsoleOverride(Console& replacement);
    ConsoleOverride(const ConsoleOverride&) = delete;
    ConsoleOverride& operator=(const ConsoleOverride&) = delete;
    ~ConsoleOverride();

private:
    Console* previous_;
};

}  // namespace kestrune::tui
