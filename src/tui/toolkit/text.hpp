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

// How a code point from outside reaches the screen: the one rule behind sanitize() and the cell buffer.
// Replaced by U+FFFD: controls and U+FFFD itself (what invalid UTF-8 decodes to), so a sequence cannot
// drive the terminal and a spoiled text still shows where it is spoiled. Dropped: the invisible format
// characters (general category Cf: the bidirectional embeddings, overrides and isolates U+202A..U+202E
// and U+2066..U+2069, the marks U+200E, U+200F and U+061C, zero-width spaces and joiners, U+FEFF, tag
// characters) and the line and paragraph separators U+2028 and U+2029, which could reorder a row or
// hide text from its reader; they have no width, so dropping them leaves every column where it was.
// U+200D ZERO WIDTH JOINER and U+00AD SOFT HYPHEN are dropped too: terminals disagree on their width
// (a joined emoji sequence is one cell or several, a soft hyphen none or one), and a row measured
// otherwise than the terminal draws it shifts, loses its border or leaves stale glyphs.
enum class ScreenChar { Shown, Replaced, Dropped };
ScreenChar screen_char(char32_t cp) noexcept;

// Cells the code point takes on a terminal, independent of the locale: 2 for East Asian Wide and
// Fullwidth, 0 for combining marks, format characters and other zero-width code points, 1 otherwise.
// Control characters count as 1 because sanitize() turns them into U+FFFD; the characters it drops
// count as 0.
int char_width(char32_t cp) noexcept;

// Valid UTF-8 by screen_char(): controls and invalid sequences replaced by U+FFFD, invisible format
// characters removed.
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
