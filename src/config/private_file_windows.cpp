// Windows: the new file gets a protected DACL with one entry, the current user, so it inherits nothing
// from its folder; MoveFileExW then puts it in place with its own DACL (ReplaceFileW would carry the
// old file's over, which may let others read it).
#include "config/private_file.hpp"

#include <windows.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <vector>

namespace kestrune::config {
namespace {

std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

Error os_error(const std::string& what, const std::filesystem::path& p, DWORD err) {
    return Error(what + " " + utf8(p) + ": " + std::system_category().message(static_cast<int>(err)));
}

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A security descriptor whose protected DACL grants the current user full access and no one else any.
class OwnerOnly {
public:
    DWORD init() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::GetLastError();
        Handle owned_token(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0) return ::GetLastError();
        user_.resize(size / sizeof(DWORD) + 1);
        if (!::GetTokenInformation(token, TokenUser, user_.data(), size, &size)) return ::GetLastError();
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl_.resize(acl_size / sizeof(DWORD) + 1);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return ::GetLastError();
        attrs_.nLength = sizeof attrs_;
        attrs_.lpSecurityDescriptor = &sd_;
        attrs_.bInheritHandle = FALSE;
        return ERROR_SUCCESS;
    }
    SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

private:
    // DWORD-aligned storage, as the token and ACL structures need.
    std::vector<DWORD> user_;
    std::vector<DWORD> acl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES attrs_{};
};

bool write_all(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD n = 0;
        if (!::WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return false;
        data.remove_prefix(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // A directory cannot be opened without FILE_FLAG_BACKUP_SEMANTICS; a pipe or device is refused by its
    // type before anything is read from it.
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        h.release();
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileSizeEx(h.get(), &size) || size.QuadPart < 0 ||
        static_cast<unsigned long long>(size.QuadPart) > max_bytes)
        return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        text.append(buf, n);
        if (text.size() > max_bytes) return std::nullopt;  // it grew since its size was read
    }
    return text;
}

Result<void> replace_private_file(const std::filesystem::path& path, std::string_view text) {
    OwnerOnly security;
    if (const DWORD err = security.init(); err != ERROR_SUCCESS)
        return os_error("Failed to set the access of", path, err);
    const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // CREATE_NEW fails on any existing name, so the file is ours from its first moment; a name in use is
    // skipped.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    HANDLE raw = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = dir / (L".kestrune-tui.json." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                     std::to_wstring(counter.fetch_add(1)));
        raw = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
        if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (raw == INVALID_HANDLE_VALUE) return os_error("Failed to create", tmp, ::GetLastError());
    Handle h(raw);
    auto fail = [&](const char* what) {
        const DWORD err = ::GetLastError();
        h.reset();
        ::DeleteFileW(tmp.c_str());
        return os_error(what, path, err);
    };
    if (!write_all(h.get(), text) || !::FlushFileBuffers(h.get())) return fail("Failed to write");
    if (!::CloseHandle(h.release())) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        return os_error("Failed to write", path, err);
    }
    if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        return os_error("Failed to replace", path, err);
    }
    return {};
}

}  // namespace kestrune::config
