#include "support/env.hpp"

#include <cstdlib>
#include <filesystem>

namespace kestrune::test {

// Through the wide environment, which the program reads; an empty value removes the variable, as
// Windows keeps no empty ones.
void set_env(const char* name, const std::optional<std::string>& value) {
    auto wide = [](const std::string& utf8) {
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
    };
    ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

}  // namespace kestrune::test
