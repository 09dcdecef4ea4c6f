// POSIX: the command line and the environment are bytes, taken as they are; HOME must be valid UTF-8.
#include <cstdlib>

#include "config/environment.hpp"
#include "core/utf8.hpp"

namespace kestrune::config {

std::vector<std::string> command_line(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !valid_utf8(home)) return std::nullopt;
    return std::filesystem::path(home);
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string_view program_file_name(std::string_view first_word) noexcept {
    const auto slash = first_word.find_last_of('/');
    return slash == std::string_view::npos ? first_word : first_word.substr(slash + 1);
}

std::string_view no_home_reason() noexcept { return "HOME is unset or not valid UTF-8"; }

}  // namespace kestrune::config
