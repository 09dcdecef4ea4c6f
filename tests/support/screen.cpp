/*
 * Reads a drawn buffer back for comparison: rows are built cell by cell across the buffer's area,
 * trimmed_rows strips trailing blanks from each, and style_at falls back to the default style off
 * the area.
 */
#include "support/screen.hpp"

#include <cstdint>

namespace kestrune::test {

std::string row_text(const tui::Buffer& buf, std::uint16_t y) {
    std::string out;
    const tui::Rect& area = buf.area();
    if (y < area.top() || y >= area.bottom()) return out;
    // The counter is 32 bits because right() can pass 65535, as with a left of 65535 and width
    // 65535 giving 131070, so a 16-bit counter would wrap before reaching it.
    for (std::uint32_t x = area.left(); x < area.right(); ++x) out += buf.at(static_cast<std::uint16_t>(x), y).symbol;
    return out;
}

tui::Style style_at(const tui::Buffer& buf, std::uint16_t x, std::uint16_t y) {
    return buf.area().contains(x, y) ? buf.at(x, y).style() : tui::Style{};
}

std::vector<std::string> rows(const tui::Buffer& buf) {
    std::vector<std::string> out;
    for (std::uint32_t y = buf.area().top(); y < buf.area().bottom(); ++y)
        out.push_back(row_text(buf, static_cast<std::uint16_t>(y)));
    return out;
}

std::vector<std::string> trimmed_rows(const tui::Buffer& buf) {
    auto out = rows(buf);
    // An all-blank row gives npos, and npos + 1 wraps to 0, so the whole row is erased to "".
    for (auto& row : out) row.erase(row.find_last_not_of(' ') + 1);
    return out;
}

}  // namespace kestrune::test
