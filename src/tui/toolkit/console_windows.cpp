// Windows: the system's console, call for call.
#include "tui/toolkit/console_windows.hpp"

#include <io.h>

namespace kestrune::tui {
namespace {

// Each method forwards to the Win32 call of the same name and turns its nonzero BOOL result into
// true; the only state is the cached answer of keeps_escapes_as_cells.
class SystemConsole final : public Console {
public:
    HANDLE handle_of(int fd) override {
        // A negative descriptor gets INVALID_HANDLE_VALUE without asking the C runtime; any other
        // descriptor is passed to _get_osfhandle and its answer returned as is.
        return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    }
    bool get_mode(HANDLE h, DWORD& mode) override { return ::GetConsoleMode(h, &mode) != 0; }
    bool set_mode(HANDLE h, DWORD mode) override { return ::SetConsoleMode(h, mode) != 0; }
    UINT input_code_page() override { return ::GetConsoleCP(); }
    UINT output_code_page() override { return ::GetConsoleOutputCP(); }
    bool set_input_code_page(UINT cp) override { return ::SetConsoleCP(cp) != 0; }
    bool set_output_code_page(UINT cp) override { return ::SetConsoleOutputCP(cp) != 0; }
    bool screen_buffer_info(HANDLE out, CONSOLE_SCREEN_BUFFER_INFO& info) override {
        return ::GetConsoleScreenBufferInfo(out, &info) != 0;
    }
    bool cursor_info(HANDLE out, CONSOLE_CURSOR_INFO& info) override { return ::GetConsoleCursorInfo(out, &info) != 0; }
    bool set_cursor_info(HANDLE out, const CONSOLE_CURSOR_INFO& info) override {
        return ::SetConsoleCursorInfo(out, &info) != 0;
    }
    bool read_input(HANDLE in, INPUT_RECORD* records, DWORD capacity, DWORD& got) override {
        return ::ReadConsoleInputW(in, records, capacity, &got) != 0;
    }
    bool set_control_handler(PHANDLER_ROUTINE handler, bool add) override {
        return ::SetConsoleCtrlHandler(handler, add ? TRUE : FALSE) != 0;
    }
    bool write(HANDLE out, const char* bytes, DWORD size, DWORD& written) override {
        // No OVERLAPPED structure is passed, so the write completes before the call returns;
        // `written` may still be less than `size`.
        return ::WriteFile(out, bytes, size, &written, nullptr) != 0;
    }
    // Wine's ntdll alone exports wine_get_version.
    bool keeps_escapes_as_cells() override {
        // The function-local static runs the lookup once, on the first call, and every later call
        // returns the cached answer.
        static const bool wine = [] {
            const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
            return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
        }();
        return wine;
    }
};

SystemConsole g_system;
// process_console and ConsoleOverride read and swap this pointer without locking; it starts at the
// single system instance.
Console* g_console = &g_system;

}  // namespace

Console& process_console() { return *g_console; }

// The console in place at construction is saved before the replacement goes in, so overrides that
// end in reverse order of creation bring back the system console.
ConsoleOverride::ConsoleOverride(Console& replacement) : previous_(g_console) { g_console = &replacement; }

// This restores only what was in place when this override was made.
ConsoleOverride::~ConsoleOverride() { g_console = previous_; }

}  // namespace kestrune::tui
