#include "support/screen.hpp"

#include <cstdint>

namespace kestrune::test {

std::vector<std::string> rows(const tui::Buffer& buf) {
    std::vector<std::string> out;
    for (std::uint32_t y = buf.area().top(); y < buf.area().bottom(); ++y)
        out.push_back(buf.row_text(static_cast<std::uint16_t>(y)));
    return out;
}

std::vector<std::string> trimmed_rows(const tui::Buffer& buf) {
    auto out = rows(buf);
    for (auto& row : out) row.erase(row.find_last_not_of(' ') + 1);
    return out;
}

}  // namespace kestrune::test
