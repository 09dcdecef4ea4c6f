/*
 * Sets the variable, replacing any current value, or removes it when no value is given.
 */
#include "support/env.hpp"

#include <cstdlib>

namespace kestrune::test {

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

}  // namespace kestrune::test
