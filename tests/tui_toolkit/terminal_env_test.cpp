/*
 * Checks two environment readers. require_screen_terminal takes TERM as a possibly null pointer
 * and must reject unset, empty and exactly "dumb" with the given messages, while "dumb-ish" shows
 * that only the whole value counts. color_mode maps the NO_COLOR value to a ColorMode.
 */
#include "tui/toolkit/terminal_env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::tui {
namespace {

TEST(TerminalEnv, TerminalTypesThatCannotShowTheScreenAreNamed) {
    struct Case {
        const char* term;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {nullptr, "TERM is not set: the full-screen view needs the terminal type, such as TERM=xterm-256color"},
        {"", "TERM is not set: the full-screen view needs the terminal type, such as TERM=xterm-256color"},
        {"dumb", "the terminal type TERM=dumb cannot show the full-screen view"},
        {"xterm-256color", nullptr},
        {"screen", nullptr},
        {"linux", nullptr},
        {"dumb-ish", nullptr},
    };
    for (const auto& c : cases) {
        // Streaming a null const char* into the failure message is undefined behaviour, so a
        // printable name is made first.
        const std::string name = c.term ? c.term : "(unset)";
        auto r = require_screen_terminal(c.term);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << name;
        } else {
            ASSERT_FALSE(r.ok()) << name;
            EXPECT_EQ(r.error().message, c.error) << name;
        }
    }
}

TEST(TerminalEnv, NoColorSetAndNotEmptyTurnsColoursOff) {
    EXPECT_EQ(color_mode(nullptr), ColorMode::Named);
    EXPECT_EQ(color_mode(""), ColorMode::Named);
    // Any non-empty value turns colour off, including "0" and "false": the value's content is
    // never interpreted.
    for (const char* v : {"1", "0", "false", "yes"}) EXPECT_EQ(color_mode(v), ColorMode::None) << v;
}

}  // namespace
}  // namespace kestrune::tui
