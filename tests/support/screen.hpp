#pragma once
// The text of a drawn buffer, one string a row, for comparing screens in tests.
#include <string>
#include <vector>

#include "tui/toolkit/buffer.hpp"

namespace kestrune::test {

// Every row of the buffer's area, top to bottom, blanks kept.
std::vector<std::string> rows(const tui::Buffer& buf);

// The same with the trailing blanks of each row dropped.
std::vector<std::string> trimmed_rows(const tui::Buffer& buf);

}  // namespace kestrune::test
