// Windows: the command line and the environment from the wide APIs, converted to UTF-8 here.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "config/environment.hpp"

namespace kestrune::config {
namespace {

// UTF-16 to UTF-8; with `strict`, nothing for a lone surrogate instead of U+FFFD in its place.
std::optional<std::string> utf8_of(std::wstring_view w, bool strict) {
    // WideCharToMultiByte fails on a zero length, so an empty input is answered here with an empty
    // string.
    if (w.empty()) return std::string();
    const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    const int size = static_cast<int>(w.size());
    // The first call only measures the UTF-8 length. With WC_ERR_INVALID_CHARS a lone surrogate
    // makes it return 0, which gives nothing.
    const int n = ::WideCharToMultiByte(CP_UTF8, flags, w.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    // The second call fills the buffer, and a count other than the measured one is treated as
    // failure.
    if (::WideCharToMultiByte(CP_UTF8, flags, w.data(), size, out.data(), n, nullptr, nullptr) != n)
        return std::nullopt;
    return out;
}

std::optional<std::filesystem::path> folder_of(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    // The value is converted only to check it; the path is built from the wide string itself.
    if (value == nullptr || !utf8_of(value, true)) return std::nullopt;
    return std::filesystem::path(value);
}

// CommandLineToArgvW returns one block for all words, which is released with a single LocalFree.
struct LocalFree {
    void operator()(LPWSTR* p) const noexcept { ::LocalFree(p); }
};

}  // namespace

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFree> words(::CommandLineToArgvW(::GetCommandLineW(), &count));
    // Falls back to the narrow argv, in the ANSI code page, when parsing fails or the word count
    // differs from argc.
    if (!words || count != argc) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(utf8_of(words.get()[i], false).value_or(std::string()));
    return out;
}

std::optional<std::filesystem::path> home_folder() {
    // A set HOME decides alone: if it is not valid text the result is nothing, and USERPROFILE is
    // not tried.
    if (::_wgetenv(L"HOME") != nullptr) return folder_of(L"HOME");
    return folder_of(L"USERPROFILE");
}

std::optional<std::string> environment_value(const char* name) {
    std::wstring wide;
    for (const char* c = name; *c != '\0'; ++c) wide.push_back(static_cast<unsigned char>(*c));  // names are ASCII
    const wchar_t* value = ::_wgetenv(wide.c_str());
    if (value == nullptr) return std::nullopt;
    return utf8_of(value, true);
}

std::string_view program_file_name(std::string_view first_word) noexcept {
    const auto separator = first_word.find_last_of("/\\");
    std::string_view name = separator == std::string_view::npos ? first_word : first_word.substr(separator + 1);
    constexpr std::string_view kExe = ".exe";
    // The '>' keeps a name that is just ".exe". The suffix test ignores ASCII case, so
    // "Kestrune.EXE" gives "Kestrune".
    if (name.size() > kExe.size()) {
        const std::string_view tail = name.substr(name.size() - kExe.size());
        const bool exe = std::equal(tail.begin(), tail.end(), kExe.begin(),
                                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
        if (exe) name.remove_suffix(kExe.size());
    }
    return name;
}

std::string_view no_home_reason() noexcept { return "HOME and USERPROFILE are unset or not valid text"; }

}  // namespace kestrune::config
