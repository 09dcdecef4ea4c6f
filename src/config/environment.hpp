#pragma once
// What the program reads from its process, as UTF-8 text, one implementation per platform. On Windows
// it comes from the wide APIs: the narrow ones give the ANSI code page and lose every character outside
// it (a user name such as "山田" in the profile path, a symbol typed in any script).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::config {

// The words of the command line, the program's name first.
std::vector<std::string> command_line(int argc, char** argv);

// The folder the settings live under: HOME, and on Windows, where HOME is usually unset, USERPROFILE
// when HOME is unset. Nothing when unset or not valid text; an empty HOME is the current folder.
std::optional<std::filesystem::path> home_folder();

// Why home_folder() gave nothing, for the log: "HOME is unset or not valid UTF-8" on POSIX.
std::string_view no_home_reason() noexcept;

}  // namespace kestrune::config
