#pragma once
// Sets or removes an environment variable of this process, on either platform.
#include <optional>
#include <string>

namespace kestrune::test {

void set_env(const char* name, const std::optional<std::string>& value);

}  // namespace kestrune::test
