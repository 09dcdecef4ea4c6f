// Windows: the file is opened as itself, never through a reparse point (a symbolic link or junction),
// and its handle becomes a C runtime descriptor in binary mode, so a line feed stays one byte.
#include "logging/log.hpp"
#include "logging/log_file.hpp"

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace kestrune::log {
namespace {

// Treats the bytes as UTF-8 and converts them to the wide path that CreateFileW takes.
std::wstring widen(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

std::string system_text(DWORD err) { return std::system_category().message(static_cast<int>(err)); }

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The SIDs a file this process creates may carry as its owner: the user, and the token's default owner
// (the Administrators group in an elevated process).
bool owned_by_us(PSID owner) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    Handle token(raw);
    for (TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
        DWORD size = 0;
        ::GetTokenInformation(raw, what, nullptr, 0, &size);
        // The size is in bytes and the buffer is in DWORDs so it stays aligned for the token
        // structures. For example, 30 bytes gives 30/4+1 = 8 DWORDs, which is 32 bytes. When the
        // size query gives 0, that class is skipped.
        std::vector<DWORD> buf(size / sizeof(DWORD) + 1);
        if (size == 0 || !::GetTokenInformation(raw, what, buf.data(), size, &size)) continue;
        PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                     : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
        if (::EqualSid(owner, sid)) return true;
    }
    return false;
}

Result<int> adopt(Handle h) {
    // On failure h still owns the handle and closes it. It is released only once the descriptor
    // has taken it.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_APPEND);
    if (fd < 0) return Error(std::strerror(errno));
    h.release();  // the descriptor owns it now
    return fd;
}

// Lets other processes read, write or delete the file while this process holds it open.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

const std::string& default_log_file() {
    static const std::string path = [] {
        wchar_t folder[MAX_PATH + 1];
        // GetTempPathW returns the length without the terminator, or the size it needs when the
        // buffer is too small. Outside 1..MAX_PATH the folder is empty, so the path becomes a bare
        // "kestrune-tui.log" relative to the current folder.
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
        std::filesystem::path p = n > 0 && n <= MAX_PATH ? std::filesystem::path(std::wstring(folder, n)) : "";
        const std::u8string text = (p / L"kestrune-tui.log").u8string();
        return std::string(text.begin(), text.end());
    }();
    return path;
}

Result<int> open_shared_log(const std::string& path) {
    // OPEN_ALWAYS creates the file or opens it without truncating it. FILE_FLAG_OPEN_REPARSE_POINT
    // opens a link itself instead of its target, so the attribute check below can see it.
    // READ_CONTROL allows the owner to be read.
    Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE | READ_CONTROL, kShare, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        // unique_ptr would pass INVALID_HANDLE_VALUE to CloseHandle, so it is dropped without
        // closing.
        h.release();
        return Error(system_text(::GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return Error(system_text(::GetLastError()));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error("it is a symbolic link or junction");
    // FILE_TYPE_DISK rules out pipes and devices planted under the name.
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Error("not a regular file");
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD got =
        ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (got != ERROR_SUCCESS) return Error(system_text(got));
    // owner points into sd, so the comparison is made before sd is freed.
    const bool ours = owner != nullptr && owned_by_us(owner);
    ::LocalFree(sd);
    if (!ours) return Error("the file belongs to another user");
    if (info.nNumberOfLinks != 1) return Error("the file has other hard links");
    LARGE_INTEGER zero{};
    // Truncates by moving to offset 0 and setting the end of file there, only after every check
    // has passed.
    if (!::SetFilePointerEx(h.get(), zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.get()))
        return Error(system_text(::GetLastError()));
    return adopt(std::move(h));
}

Result<int> open_chosen_log(const std::string& path) {
    // CREATE_ALWAYS empties or creates the file and follows any link, as the user chose the path.
    Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        h.release();
        return Error(system_text(::GetLastError()));
    }
    return adopt(std::move(h));
}

Result<void> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // _write takes an unsigned count and returns an int, so each call carries at most 1 GiB.
        // For example, a 3 GiB buffer takes three calls.
        const unsigned chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
        const int n = ::_write(fd, bytes.data(), chunk);
        // A zero-byte write for a non-empty buffer is reported as ENOSPC, the same as on POSIX.
        if (n <= 0) return Error(std::strerror(n < 0 ? errno : ENOSPC));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void close_log(int fd) noexcept { ::_close(fd); }

void write_stderr(std::string_view text) noexcept {
    const HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    constexpr std::size_t kChunk = 1u << 20;
    DWORD mode = 0;
    // GetConsoleMode succeeds only for a console. A redirected stream fails it and gets the UTF-8
    // bytes unchanged below.
    if (::GetConsoleMode(h, &mode) != 0) {
        try {
            // Invalid UTF-8 becomes the replacement mark rather than failing the whole text; a text
            // beyond what the call takes (no message is) is cut.
            const int size = static_cast<int>(text.size() < kChunk * 1024 ? text.size() : kChunk * 1024);
            // The first call only counts the UTF-16 units. The second call fills a buffer of
            // exactly that size.
            const int count = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
            if (count <= 0) return;
            std::wstring wide(static_cast<std::size_t>(count), L'\0');
            ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), count);
            std::wstring_view rest(wide);
            while (!rest.empty()) {
                DWORD n = 0;
                const auto chunk = static_cast<DWORD>(rest.size() < kChunk ? rest.size() : kChunk);
                // Stops at the first failed or empty write, so a console that takes nothing cannot
                // make the loop spin.
                if (::WriteConsoleW(h, rest.data(), chunk, &n, nullptr) == 0 || n == 0) return;
                rest.remove_prefix(n);
            }
        } catch (...) {
            // Out of memory: the text is lost.
        }
        return;
    }
    while (!text.empty()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(text.size() < kChunk ? text.size() : kChunk);
        if (::WriteFile(h, text.data(), chunk, &n, nullptr) == 0 || n == 0) return;
        text.remove_prefix(n);
    }
}

void write_stderr_line(std::string_view text) noexcept {
    try {
        std::string line(text);
        line.push_back('\n');
        write_stderr(line);
    } catch (...) {
        // Out of memory: the note is lost.
    }
}

}  // namespace kestrune::log
