// Console key records through the terminal decoder: each record must give the key the same keypress
// gives on a terminal, whichever fields a console fills in.
#include "tui/toolkit/console_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/keys.hpp"
#include "tui/toolkit/keys.hpp"

namespace kestrune::tui {
namespace {

using test::ch;
using test::kAlt;
using test::kCtrl;
using test::key;
using test::kShift;
constexpr std::uint32_t kLeftCtrl = console::kLeftCtrl;

// A key-down record that carries one UTF-16 code unit, with an optional virtual key and modifier
// state. A character past the BMP goes in as two such records, one per surrogate half.
ConsoleKey unit(char16_t u, std::uint16_t vk = 0, std::uint32_t state = 0) {
    return ConsoleKey{true, 1, vk, 0, u, state};
}
// A key-down record whose character is 0, so the reader must go by the virtual key alone, as
// consoles send arrows, Esc and the function keys.
ConsoleKey named(std::uint16_t vk, std::uint32_t state = 0) { return ConsoleKey{true, 1, vk, 0, 0, state}; }
// Only a scan code and the enhanced flag, with virtual key and character both 0. Here 0x47, 0x4F
// and 0x53 must give Home, End and Delete.
ConsoleKey scanned(std::uint16_t scan) { return ConsoleKey{true, 1, 0, scan, 0, console::kEnhanced}; }
// A copy with down cleared; a release must give no key.
ConsoleKey up(ConsoleKey k) {
    k.down = false;
    return k;
}

// The keys one run of records gives, through one reader and one decoder as the console backend uses them.
std::vector<KeyEvent> keys_of(const std::vector<ConsoleKey>& records) {
    // One reader across all records, so a first surrogate half from one record can join the second
    // half from the next record.
    ConsoleKeyReader reader;
    KeyDecoder decoder;
    std::vector<KeyEvent> out;
    for (const ConsoleKey& r : records) {
        const std::string bytes = reader.bytes_of(r);
        // Releases, lone modifier presses and dropped surrogate halves give no bytes, so they
        // never reach the decoder.
        if (bytes.empty()) continue;
        decoder.feed(bytes);
        // Marking the input drained after each record makes a lone ESC an Esc key at once. For
        // example, "Esc then a letter" gives Esc and x, not Alt+x.
        decoder.input_drained();
        while (auto e = decoder.next()) out.push_back(*e);
    }
    return out;
}

// What a case is called, the records sent in order, and the keys they must give.
struct RecordCase {
    const char* what;
    std::vector<ConsoleKey> records;
    std::vector<KeyEvent> keys;
};

TEST(ConsoleKeys, RecordsGiveTheTerminalsKeys) {
    const std::vector<RecordCase> cases = {
        {"a letter, its release ignored", {unit(u'q', 'Q'), up(unit(u'q', 'Q'))}, {ch('q')}},
        {"Shift gives the capital only", {unit(u'Q', 'Q', console::kShift)}, {ch('Q')}},
        {"a lone modifier press gives nothing", {named(0x10, console::kShift), named(0x11, kLeftCtrl)}, {}},
        {"Ctrl+C as a key", {unit(0x03, 'C', kLeftCtrl)}, {ch('c', kCtrl)}},
        {"Ctrl+C with no character", {unit(0, 'C', console::kRightCtrl)}, {ch('c', kCtrl)}},
        {"Enter, Tab, Backspace",
         {unit(u'\r', 0x0D), unit(u'\t', 0x09), unit(0x08, 0x08)},
         {key(Key::Enter), key(Key::Tab), key(Key::Backspace)}},
        {"Shift+Tab", {unit(u'\t', console::kTab, console::kShift)}, {key(Key::BackTab, kShift)}},
        {"Esc by its key with character 0", {named(console::kEscape)}, {key(Key::Esc)}},
        {"Esc then a letter stays two keys", {unit(0x1B, console::kEscape), unit(u'x', 'X')}, {key(Key::Esc), ch('x')}},
        {"arrows",
         {named(console::kUp), named(console::kDown), named(console::kLeft), named(console::kRight)},
         {key(Key::Up), key(Key::Down), key(Key::Left), key(Key::Right)}},
        {"Home, End, Delete by key",
         {named(console::kHome), named(console::kEnd), named(console::kDelete)},
         {key(Key::Home), key(Key::End), key(Key::Delete)}},
        {"Home, End, Delete by scan code where the key is 0",
         {scanned(0x47), scanned(0x4F), scanned(0x53)},
         {key(Key::Home), key(Key::End), key(Key::Delete)}},
        {"Ctrl+Up", {named(console::kUp, kLeftCtrl)}, {key(Key::Up, kCtrl)}},
        {"F5", {named(console::kF1 + 4)}, {KeyEvent{KeyCode::function(5), Modifiers::None, KeyKind::Press}}},
        {"Alt+x", {unit(u'x', 'X', console::kLeftAlt)}, {ch('x', kAlt)}},
        {"AltGr's character is plain text", {unit(u'@', 'Q', console::kRightAlt | kLeftCtrl)}, {ch('@')}},
        {"a character beyond the BMP from two records", {unit(0xD83D), unit(0xDE00)}, {ch(U'\U0001F600')}},
        {"a lone second half is dropped", {unit(0xDE00), unit(u'a', 'A')}, {ch('a')}},
        {"a first half not followed by its second", {unit(0xD83D), unit(u'a', 'A')}, {ch('a')}},
        {"a non-Latin letter", {unit(u'\u5c71')}, {ch(U'\u5c71')}},
        {"pasted text arrives as keys, each once",
         {unit(u'A'), unit(u'A'), unit(u'P'), unit(u'L')},
         {ch('A'), ch('A'), ch('P'), ch('L')}},
    };
    // Each case gets a new reader and decoder through keys_of, so a half surrogate held from one
    // case cannot leak into the next.
    for (const RecordCase& c : cases) EXPECT_EQ(keys_of(c.records), c.keys) << c.what;
}

}  // namespace
}  // namespace kestrune::tui
