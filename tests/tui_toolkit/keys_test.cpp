#include "tui/toolkit/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/keys.hpp"

namespace kestrune::tui {
namespace {

constexpr Modifiers kNone = Modifiers::None;
using test::kAlt;
using test::kCtrl;
using test::kShift;

using test::ch;
using test::key;
KeyEvent fkey(std::uint8_t n, Modifiers m = kNone) { return KeyEvent{KeyCode::function(n), m, KeyKind::Press}; }

std::vector<KeyEvent> drain(KeyDecoder& d) {
    std::vector<KeyEvent> out;
    while (auto e = d.next()) out.push_back(*e);
    return out;
}

std::vector<KeyEvent> decode_whole(const std::string& bytes) {
    KeyDecoder d;
    d.feed(bytes);
    d.input_drained();
    return drain(d);
}

struct Case {
    std::string bytes;
    std::vector<KeyEvent> keys;
};

TEST(KeyDecoder, Table) {
    const std::vector<Case> cases = {
        {"a", {ch('a')}},
        {"S", {ch('S')}},
        {"+=-/?", {ch('+'), ch('='), ch('-'), ch('/'), ch('?')}},
        {"\r", {key(Key::Enter)}},
        {"\n", {key(Key::Enter)}},
        {"\t", {key(Key::Tab)}},
        {"\x1b[Z", {key(Key::BackTab, kShift)}},
        {"\x7f", {key(Key::Backspace)}},
        {"\x08", {key(Key::Backspace)}},
        {"\x1b", {key(Key::Esc)}},
        {"\x03", {ch('c', kCtrl)}},  // ISIG is off: Ctrl+C is a key
        {"\x11", {ch('q', kCtrl)}},  // IXON is off: Ctrl+Q and Ctrl+S too
        {"\x13", {ch('s', kCtrl)}},
        {"\x01\x1a", {ch('a', kCtrl), ch('z', kCtrl)}},
        {std::string(1, '\0'), {ch(' ', kCtrl)}},
        {"\x1c\x1f", {ch('4', kCtrl), ch('7', kCtrl)}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {key(Key::Up), key(Key::Down), key(Key::Right), key(Key::Left)}},
        {"\x1bOA\x1bOD", {key(Key::Up), key(Key::Left)}},
        {"\x1b[H\x1b[F\x1bOH\x1bOF", {key(Key::Home), key(Key::End), key(Key::Home), key(Key::End)}},
        {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {key(Key::Home), key(Key::End), key(Key::Home), key(Key::End)}},
        {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {key(Key::Insert), key(Key::Delete), key(Key::PageUp), key(Key::PageDown)}},
        {"\x1bOP\x1bOS\x1b[15~\x1b[17~\x1b[24~", {fkey(1), fkey(4), fkey(5), fkey(6), fkey(12)}},
        {"\x1b[1;5A", {key(Key::Up, kCtrl)}},
        {"\x1b[1;3C", {key(Key::Right, kAlt)}},
        {"\x1b[3;2~", {key(Key::Delete, kShift)}},
        {"\x1b[1;8D", {key(Key::Left, kShift | kAlt | kCtrl)}},
        {"\x1b[1;2P", {fkey(1, kShift)}},
        {"\x1bOM", {key(Key::Enter)}},
        {"\x1b"
         "a",
         {ch('a', kAlt)}},
        {"\x1b\x03", {ch('c', kAlt | kCtrl)}},
        {"\x1b\r", {key(Key::Enter, kAlt)}},
        {"\x1b\x1b", {key(Key::Esc, kAlt)}},
        {"\x1b\x1b[A", {key(Key::Up, kAlt)}},
        {"\x1b[", {ch('[', kAlt)}},
        {"\x1bO", {ch('O', kAlt)}},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", {ch(0xE9), ch(0x4E2D), ch(0x1F600)}},
        {"\x1b\xc3\xa9", {ch(0xE9, kAlt)}},
        {"\xff"
         "a",
         {ch(0xFFFD), ch('a')}},
        {"\xc2\x9b", {ch(0xFFFD)}},  // a C1 control is no character to type
        {"\xc3"
         "a",
         {ch(0xFFFD), ch('a')}},
        {"\x1b[999~x", {ch('x')}},  // unknown keys are dropped whole
        {"\x1b[200~", {}},          // paste markers are not keys
        {"\x1b[I\x1b[O", {}},       // focus reports are not keys
        {"\x1bOXy", {ch('y')}},
        {"ab\x1b[Ac", {ch('a'), ch('b'), key(Key::Up), ch('c')}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_whole(c.bytes), c.keys) << testing::PrintToString(c.bytes);
}

TEST(KeyDecoder, InputSplitAcrossReadsDecodesTheSame) {
    const std::string input = "x\x1b[1;5A\xe4\xb8\xad\x1bOP\x1b[3~q\x1b\x1b[B\xf0\x9f\x98\x80\x03\x1b[Z";
    const auto whole = decode_whole(input);
    ASSERT_EQ(whole.size(), 10u);
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        KeyDecoder d;
        d.feed(input.substr(0, cut));
        d.feed(input.substr(cut));
        d.input_drained();
        EXPECT_EQ(drain(d), whole) << "cut at " << cut;
    }
    KeyDecoder bytewise;
    std::vector<KeyEvent> got;
    for (char c : input) {
        bytewise.feed(std::string(1, c));
        for (auto e = bytewise.next(); e; e = bytewise.next()) got.push_back(*e);
    }
    bytewise.input_drained();
    for (auto e = bytewise.next(); e; e = bytewise.next()) got.push_back(*e);
    EXPECT_EQ(got, whole);
}

TEST(KeyDecoder, LoneEscIsEscOnceTheInputIsDrained) {
    KeyDecoder d;
    d.feed("\x1b");
    EXPECT_FALSE(d.next());  // could still be the start of a sequence
    d.input_drained();
    EXPECT_EQ(d.next(), key(Key::Esc));
    d.input_drained();
    EXPECT_FALSE(d.next());  // the ESC went whole
    // What follows a drained ESC is ordinary input.
    d.feed("[A");
    EXPECT_EQ(drain(d), (std::vector<KeyEvent>{ch('['), ch('A')}));
}

TEST(KeyDecoder, IncompleteSequencesWaitAndGarbageIsBounded) {
    KeyDecoder d;
    d.feed("\x1b[1;");
    d.input_drained();  // cannot be anything but the start of a key
    EXPECT_FALSE(d.next());
    d.feed("5B");
    EXPECT_EQ(d.next(), key(Key::Down, kCtrl));
    // An endless parameter run is dropped instead of swallowing the keys after it.
    d.feed("\x1b[" + std::string(100, '1') + "q");
    d.feed("y");
    const auto after = drain(d);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), ch('y'));
    // A broken sequence gives up at the first byte that cannot belong to it.
    d.feed("\x1b[1\rz");
    d.input_drained();
    auto rest = drain(d);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), ch('z'));
}

TEST(KeyDecoder, MouseReportsAreDroppedWholeInEveryFormEvenWhenSplit) {
    // Each report is followed by "z" to show where the decoder picks up again. The old-style reports
    // carry bytes that read as keys on their own: "q" (a click at column 81), "c" and "s".
    const std::vector<std::string> reports = {
        "\x1b[M q!",          // old style: button 0 at column 81, row 1
        "\x1b[M#c5",          // old style: release at column 67
        "\x1b[M`s\x1b",       // old style: wheel, a row byte that is ESC
        "\x1b[M \xff\xfe",    // old style: coordinates past 95 as raw high bytes
        "\x1b[32;81;1M",      // urxvt
        "\x1b[<0;81;1M",      // SGR press
        "\x1b[<0;81;1m",      // SGR release
        "\x1b[<64;300;200M",  // SGR wheel, large coordinates
    };
    for (const auto& report : reports) {
        const std::string input = report + "z";
        EXPECT_EQ(decode_whole(input), std::vector<KeyEvent>{ch('z')}) << testing::PrintToString(report);
        for (std::size_t cut = 1; cut < input.size(); ++cut) {
            KeyDecoder d;
            d.feed(input.substr(0, cut));
            // A pause in the middle of the report; before "ESC [" is followed by more, a drained ESC or
            // ESC [ is a key, as designed, so the pause is only taken once the report is recognisable.
            if (cut >= 3) d.input_drained();
            EXPECT_FALSE(d.next()) << testing::PrintToString(report) << " cut at " << cut;
            d.feed(input.substr(cut));
            d.input_drained();
            EXPECT_EQ(drain(d), std::vector<KeyEvent>{ch('z')}) << testing::PrintToString(report) << " cut at " << cut;
        }
    }
}

TEST(KeyDecoder, InvisibleFormatCharactersAreNotTyped) {
    // Right-to-left override, left-to-right isolate, zero width space and joiner and the soft hyphen
    // drop; é stays.
    EXPECT_EQ(decode_whole("a\u202E"
                           "b\u2066\u200B\u200D\u00AD\u00E9"),
              (std::vector<KeyEvent>{ch('a'), ch('b'), ch(0xE9)}));
}

}  // namespace
}  // namespace kestrune::tui
