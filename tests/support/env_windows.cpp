#include "support/env.hpp"

#include <cstdlib>

namespace kestrune::test {

// An empty value removes the variable, as Windows keeps no empty ones.
void set_env(const char* name, const std::optional<std::string>& value) {
    ::_putenv_s(name, value ? value->c_str() : "");
}

}  // namespace kestrune::test
