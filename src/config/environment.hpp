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

// An environment variable's value as UTF-8 text (on POSIX its bytes as they are). Nothing when unset
// or, on Windows, not valid text.
std::optional<std::string> environment_value(const char* name);

// The program's file name from the command line's first word: what follows the last directory
// separator ('/', and on Windows '\\' too), on Windows without the ".exe" a user leaves out when typing
// the command. Empty when nothing is left.
std::string_view program_file_name(std::string_view first_word) noexcept;

// Why home_folder() gave nothing, for the log: "HOME is unset or not valid UTF-8" on POSIX.
std::string_view no_home_reason() noexcept;

}  // namespace kestrune::config
