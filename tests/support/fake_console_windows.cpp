/*
 * Implements the fake console behind the program's console calls. A manual-reset event stands for
 * the input handle, and the output is a delete-on-close temporary file read back through a second
 * handle. One mutex guards the modes, code pages, cursor, window size, batches and handler, which
 * the program's thread, the test and handler threads all reach. Each call checks its handle
 * against the known console handles and, for the named calls, whether fail_next makes it fail
 * once, then reads or updates state_. send_control runs the registered handler on a thread of its
 * own, which the destructor joins.
 */
#include "support/fake_console_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace kestrune::test {

namespace {

// Both handles open the same file, so each must allow the other's access, and the writer's
// delete-on-close flag requires delete sharing from the reader.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The output is a file of its own: a write never waits for a reader.
std::wstring output_file() {
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    // With 0 as the unique number, GetTempFileNameW creates the file under a unique name; on
    // failure the empty name makes both opens below fail, which the constructor's checks report.
    if (::GetTempPathW(MAX_PATH + 1, folder) == 0 || ::GetTempFileNameW(folder, L"kco", 0, name) == 0) return {};
    return name;
}

}  // namespace

FakeConsole::FakeConsole() : override_(*this) {
    // Manual reset, starting unset: it stays signalled until read_input takes the last batch.
    input_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::wstring file = output_file();
    // CREATE_ALWAYS reopens the empty file GetTempFileNameW just made.
    output_ = ::CreateFileW(file.c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // A separate read handle with its own file position, so reading never moves where writes go.
    output_reader_ = ::CreateFileW(file.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(input_, nullptr);
    EXPECT_NE(output_, INVALID_HANDLE_VALUE);
    EXPECT_NE(output_reader_, INVALID_HANDLE_VALUE);
}

FakeConsole::~FakeConsole() {
    // Handler threads are joined before any handle is closed, so none outlives the console.
    for (std::thread& t : handler_threads_) t.join();
    if (output_reader_ != INVALID_HANDLE_VALUE) ::CloseHandle(output_reader_);
    if (output_ != INVALID_HANDLE_VALUE) ::CloseHandle(output_);
    if (input_ != nullptr) ::CloseHandle(input_);
}

ConsoleState FakeConsole::shell_state() {
    return ConsoleState{.in_mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE |
                                   ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS,
                        .out_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT,
                        .in_cp = 437,
                        .out_cp = 850,
                        .cursor_size = 25,
                        .cursor_visible = true};
}

ConsoleState FakeConsole::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

void FakeConsole::resize_window(SHORT width, SHORT height) {
    std::lock_guard lock(mu_);
    width_ = width;
    height_ = height;
}

void FakeConsole::push(std::vector<INPUT_RECORD> batch) {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(batch));
    ::SetEvent(input_);
}

std::string FakeConsole::written() const {
    std::string out;
    ::SetFilePointer(output_reader_, 0, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(output_reader_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

std::string FakeConsole::written_without_vt() const {
    std::lock_guard lock(mu_);
    return written_without_vt_;
}

bool FakeConsole::write(HANDLE out, const char* bytes, DWORD size, DWORD& written) {
    {
        std::lock_guard lock(mu_);
        // The mode is checked under the lock at the time of each write, so only bytes written
        // while VT processing was off are kept here.
        if ((state_.out_mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) written_without_vt_.append(bytes, size);
    }
    return ::WriteFile(out, bytes, size, &written, nullptr) != 0;
}

std::shared_future<BOOL> FakeConsole::send_control(DWORD event) {
    PHANDLER_ROUTINE handler = nullptr;
    {
        std::lock_guard lock(mu_);
        // The handler is copied under the lock, so a later set_control_handler does not change
        // which handler this event reaches.
        handler = handler_;
    }
    // With no handler registered, the event answers FALSE.
    std::packaged_task<BOOL()> task([handler, event] { return handler ? handler(event) : FALSE; });
    std::shared_future<BOOL> done = task.get_future().share();
    // The thread runs the task and the shared future becomes ready when the handler returns; the
    // thread is kept for the destructor to join.
    handler_threads_.emplace_back(std::move(task));
    return done;
}

bool FakeConsole::fails(const char* call) {
    // erase returns 1 only when the name was listed, so each armed failure fires once and is then
    // gone; the last error is set as a failed system call would set it.
    if (fail_next.erase(call) == 0) return false;
    ::SetLastError(ERROR_GEN_FAILURE);
    return true;
}

bool FakeConsole::known(HANDLE h) const {
    // A handle counts only while its stream is marked as a console; otherwise the call fails with
    // an invalid-handle error.
    const bool ok = (h == input_ && input_is_console) || (h == output_ && output_is_console);
    if (!ok) ::SetLastError(ERROR_INVALID_HANDLE);
    return ok;
}

HANDLE FakeConsole::handle_of(int fd) {
    if (fd == 0) return input_;
    if (fd == 1) return output_;
    return INVALID_HANDLE_VALUE;
}

bool FakeConsole::get_mode(HANDLE h, DWORD& mode) {
    if (!known(h)) return false;
    std::lock_guard lock(mu_);
    mode = h == input_ ? state_.in_mode : state_.out_mode;
    return true;
}

bool FakeConsole::set_mode(HANDLE h, DWORD mode) {
    if (!known(h) || fails(h == input_ ? "set_mode in" : "set_mode out")) return false;
    std::lock_guard lock(mu_);
    (h == input_ ? state_.in_mode : state_.out_mode) = mode;
    return true;
}

UINT FakeConsole::input_code_page() { return state().in_cp; }
UINT FakeConsole::output_code_page() { return state().out_cp; }

bool FakeConsole::set_input_code_page(UINT cp) {
    if (fails("set_input_code_page")) return false;
    std::lock_guard lock(mu_);
    state_.in_cp = cp;
    return true;
}

bool FakeConsole::set_output_code_page(UINT cp) {
    if (fails("set_output_code_page")) return false;
    std::lock_guard lock(mu_);
    state_.out_cp = cp;
    return true;
}

bool FakeConsole::screen_buffer_info(HANDLE out, CONSOLE_SCREEN_BUFFER_INFO& info) {
    if (out != output_ || !known(out)) return false;
    int reads = 0;
    {
        std::lock_guard lock(mu_);
        info = CONSOLE_SCREEN_BUFFER_INFO{};
        // A buffer taller than its window, scrolled down: the size is the window's.
        info.dwSize = COORD{width_, static_cast<SHORT>(height_ + 200)};
        // For an 80 by 24 window the buffer is 80 by 224 and srWindow spans rows 100 to 123, so
        // only the window rectangle gives the height.
        info.srWindow = SMALL_RECT{0, 100, static_cast<SHORT>(width_ - 1), static_cast<SHORT>(100 + height_ - 1)};
        info.dwMaximumWindowSize = COORD{width_, height_};
        reads = ++size_reads_;
    }
    // on_size_read is called after the lock is released, so the callback can call resize_window or
    // other locking methods without deadlocking on the non-recursive mutex.
    if (on_size_read) on_size_read(reads);
    return true;
}

bool FakeConsole::cursor_info(HANDLE out, CONSOLE_CURSOR_INFO& info) {
    if (out != output_ || !known(out) || fails("cursor_info")) return false;
    std::lock_guard lock(mu_);
    info.dwSize = state_.cursor_size;
    info.bVisible = state_.cursor_visible ? TRUE : FALSE;
    return true;
}

bool FakeConsole::set_cursor_info(HANDLE out, const CONSOLE_CURSOR_INFO& info) {
    if (out != output_ || !known(out) || fails("set_cursor_info")) return false;
    std::lock_guard lock(mu_);
    state_.cursor_size = info.dwSize;
    state_.cursor_visible = info.bVisible != FALSE;
    return true;
}

bool FakeConsole::read_input(HANDLE in, INPUT_RECORD* records, DWORD capacity, DWORD& got) {
    if (in != input_ || !known(in)) return false;
    std::lock_guard lock(mu_);
    got = 0;
    // With no batch waiting, the read succeeds with got left at 0.
    if (batches_.empty()) return true;
    std::vector<INPUT_RECORD>& batch = batches_.front();
    // The whole batch is erased below, so any records past capacity would be lost; this check
    // flags such a batch.
    EXPECT_LE(batch.size(), capacity) << "a batch the program cannot read in one call";
    got = static_cast<DWORD>(std::min<std::size_t>(batch.size(), capacity));
    std::copy_n(batch.begin(), got, records);
    batches_.erase(batches_.begin());
    // The event is reset only once the last batch is taken, so it stays signalled while any batch
    // remains.
    if (batches_.empty()) ::ResetEvent(input_);
    return true;
}

bool FakeConsole::set_control_handler(PHANDLER_ROUTINE handler, bool add) {
    std::lock_guard lock(mu_);
    if (add) {
        handler_ = handler;
    } else if (handler_ == handler) {
        handler_ = nullptr;
    }
    return true;
}

INPUT_RECORD key_down(WORD virtual_key, wchar_t unit, DWORD control_state, WORD repeat) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = repeat;
    r.Event.KeyEvent.wVirtualKeyCode = virtual_key;
    r.Event.KeyEvent.uChar.UnicodeChar = unit;
    r.Event.KeyEvent.dwControlKeyState = control_state;
    return r;
}

INPUT_RECORD key_up(WORD virtual_key, wchar_t unit, DWORD control_state) {
    INPUT_RECORD r = key_down(virtual_key, unit, control_state);
    r.Event.KeyEvent.bKeyDown = FALSE;
    return r;
}

INPUT_RECORD window_resized(SHORT width, SHORT height) {
    INPUT_RECORD r{};
    r.EventType = WINDOW_BUFFER_SIZE_EVENT;
    // Like screen_buffer_info, the record reports the buffer size, 200 rows taller than the
    // window.
    r.Event.WindowBufferSizeEvent.dwSize = COORD{width, static_cast<SHORT>(height + 200)};
    return r;
}

}  // namespace kestrune::test
