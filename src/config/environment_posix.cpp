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

std::string_view no_home_reason() noexcept { return "HOME is unset or not valid UTF-8"; }

}  // namespace kestrune::config
