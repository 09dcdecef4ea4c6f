// Windows: the command line and the environment from the wide APIs, converted to UTF-8 here.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <memory>

#include "config/environment.hpp"

namespace kestrune::config {
namespace {

// UTF-16 to UTF-8; with `strict`, nothing for a lone surrogate instead of U+FFFD in its place.
std::optional<std::string> utf8_of(std::wstring_view w, bool strict) {
    if (w.empty()) return std::string();
    const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    const int size = static_cast<int>(w.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, flags, w.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(CP_UTF8, flags, w.data(), size, out.data(), n, nullptr, nullptr) != n)
        return std::nullopt;
    return out;
}

std::optional<std::filesystem::path> folder_of(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    if (value == nullptr || !utf8_of(value, true)) return std::nullopt;
    return std::filesystem::path(value);
}

struct LocalFree {
    void operator()(LPWSTR* p) const noexcept { ::LocalFree(p); }
};

}  // namespace

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFree> words(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!words || count != argc) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(utf8_of(words.get()[i], false).value_or(std::string()));
    return out;
}

std::optional<std::filesystem::path> home_folder() {
    if (::_wgetenv(L"HOME") != nullptr) return folder_of(L"HOME");
    return folder_of(L"USERPROFILE");
}

std::string_view no_home_reason() noexcept { return "HOME and USERPROFILE are unset or not valid text"; }

}  // namespace kestrune::config
