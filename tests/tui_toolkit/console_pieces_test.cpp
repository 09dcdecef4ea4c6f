// Output cut for a console that keeps each write as cells of one row: no piece may end inside an escape
// sequence or a character, nor hold more cells than it is given unless one sequence alone does.
#include "tui/toolkit/console_pieces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrune::tui {
namespace {

struct PieceCase {
    const char* name;
    std::string_view bytes;
    std::size_t cells;
    std::size_t length;
};

TEST(ConsolePieces, EndOnSequenceAndCharacterBoundaries) {
    const PieceCase cases[] = {
        {"nothing", "", 10, 0},
        {"text up to the budget", "abcdef", 4, 4},
        {"all when it fits", "abc", 10, 3},
        {"a cursor move kept whole", "ab\x1b[12;5Hcd", 4, 2},
        {"a cursor move that fits", "ab\x1b[12;5Hcd", 9, 9},
        {"a colour kept whole", "x\x1b[1;31my", 5, 1},
        {"a private mode", "\x1b[?25lz", 6, 6},
        {"a sequence longer than the budget", "\x1b[?1049hX", 3, 8},
        {"a save of the cursor",
         "\x1b"
         "7\x1b"
         "8",
         3, 2},
        {"a character set choice", "\x1b(Bx", 3, 3},
        {"a title up to its bell", "\x1b]0;title\x07z", 5, 10},
        {"a title up to its terminator", "\x1b]0;t\x1b\\z", 7, 7},
        {"a box line as one cell",
         "a\xe2\x94\x82"
         "b",
         2, 4},
        {"an accented letter as one cell", "\xc3\xab\xc3\xab\xc3\xab", 2, 4},
        {"a character past the plane as two cells",
         "a\xf0\x9f\x98\x80"
         "b",
         2, 1},
        {"a character past the plane that fits",
         "a\xf0\x9f\x98\x80"
         "b",
         3, 5},
        {"a wide character alone over a budget of one",
         "\xf0\x9f\x98\x80"
         "b",
         1, 4},
        {"a sequence the bytes end inside", "a\x1b[12", 10, 5},
        {"a character the bytes end inside", "a\xe2\x94", 5, 3},
        {"stray continuation bytes one by one", "\x80\x80", 1, 1},
        {"a lone escape at the end", "ab\x1b", 10, 3},
    };
    for (const PieceCase& c : cases) EXPECT_EQ(console_piece(c.bytes, c.cells), c.length) << c.name;
}

// Cells as such a console counts them: the UTF-16 code units of the bytes, an escape byte as one.
std::size_t utf16_units(std::string_view bytes) {
    std::size_t units = 0;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        units += (b & 0xC0) != 0x80 ? 1 : 0;
        units += b >= 0xF0 ? 1 : 0;
    }
    return units;
}

// A frame as the screen writer makes it, cut for a narrow row: the pieces join back to it, each within
// the budget, and each starts with a sequence, a whole character or plain text.
TEST(ConsolePieces, AFrameCutForARowJoinsBackWhole) {
    std::string frame = "\x1b[0m\x1b[2J";
    for (int row = 1; row <= 30; ++row) {
        frame += "\x1b[" + std::to_string(row) + ";1H\x1b[1;3" + std::to_string(row % 8) + "m";
        frame += "\xe2\x94\x82 ABAT \xc3\xab 10.55 \xf0\x9f\x98\x80 \xe5\xb1\xb1\xe7\x94\xb0 \xe2\x94\x82\x1b[0m";
    }
    for (std::size_t cells : {1u, 2u, 7u, 40u, 115u}) {
        std::string joined;
        std::string_view rest = frame;
        while (!rest.empty()) {
            const std::size_t n = console_piece(rest, cells);
            ASSERT_GT(n, 0u);
            const std::string_view piece = rest.substr(0, n);
            const auto lead = static_cast<unsigned char>(piece[0]);
            EXPECT_FALSE(lead >= 0x80 && lead < 0xC0) << "a piece starts inside a character";
            const std::size_t next = n < rest.size() ? static_cast<unsigned char>(rest[n]) : 0x1B;
            EXPECT_FALSE(next >= 0x80 && next < 0xC0) << "a piece ends inside a character";
            if (utf16_units(piece) > cells) {
                // Over the budget only as one sequence or one character.
                EXPECT_TRUE(piece[0] == '\x1b' || lead >= 0xF0) << piece;
                EXPECT_EQ(console_piece(piece, 1), piece.size()) << piece;
            }
            joined.append(piece);
            rest.remove_prefix(n);
        }
        EXPECT_EQ(joined, frame) << cells;
    }
}

}  // namespace
}  // namespace kestrune::tui
