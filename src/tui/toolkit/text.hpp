#pragma once
// Text handling for the screen: UTF-8 decoding, display width, sanitising and Unicode case/trim helpers.
// Everything that reaches a cell goes through sanitize(): exchange names, trade times, contract texts,
// depth-status texts and typed input all come from outside, and a raw ESC or C1 byte on the terminal
// would let that outside text drive the terminal.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::tui {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Decodes one code point starting at text[pos] and advances pos past it. Invalid or truncated UTF-8
// (overlongs, surrogates, values above U+10FFFF, stray continuation bytes) yields U+FFFD for each maximal
// ill-formed subpart, so decoding always makes progress. pos must be below text.size().
char32_t decode_next(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of cp (U+FFFD for surrogates and values above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// True for C0 controls, DEL and C1 controls (U+0080..U+009F).
bool is_control(char32_t cp) noexcept;

// Cells the code point takes on a terminal, independent of the locale: 2 for East Asian Wide and
// Fullwidth, 0 for combining marks, format characters and other zero-width code points, 1 otherwise.
// Control characters count as 1 because sanitize() turns them into U+FFFD.
int char_width(char32_t cp) noexcept;

// Valid UTF-8 with every control character and every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Sum of char_width over the sanitised text.
std::size_t display_width(std::string_view text);

// Full Unicode upper-casing (root locale): "ß" becomes "SS". Invalid UTF-8 becomes U+FFFD.
std::string to_upper_unicode(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end. Invalid UTF-8 is kept
// as it is; only whole leading and trailing white-space code points are removed.
std::string trim_unicode(std::string_view text);

// The text without its last code point (a whole UTF-8 character); empty stays empty.
void pop_last_char(std::string& text);

}  // namespace kestrune::tui
