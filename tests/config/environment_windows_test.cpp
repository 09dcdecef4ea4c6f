// What the program reads from its process on Windows: the program's name as a Windows user types it,
// and environment values in any script.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/args.hpp"
#include "config/environment.hpp"
#include "support/env.hpp"

namespace kestrune::config {
namespace {

TEST(WindowsProcess, UsageNamesTheProgramAsItIsTyped) {
    struct Case {
        std::string first_word;
        std::string name;
    };
    // Cases: both "\\" and "/" separate folders, a final ".exe" is dropped in any case, a
    // non-final one ("viewer.exe.bak") is kept, a bare ".exe" name stays, and a path ending in a
    // separator falls back to "kestrune-tui".
    const std::vector<Case> cases = {
        {"C:\\Program Files\\kestrune\\kestrune-tui.exe", "kestrune-tui"},
        {"C:\\Users\\Zo\xc3\xab\\bin\\viewer.EXE", "viewer"},
        {".\\viewer", "viewer"},
        {"C:/tools/viewer.exe", "viewer"},
        {"D:\\mixed/dirs\\viewer", "viewer"},
        {"viewer.exe.bak", "viewer.exe.bak"},
        {"C:\\tools\\.exe", ".exe"},
        {"C:\\tools\\", "kestrune-tui"},
    };
    for (const Case& c : cases) {
        auto out = parse_args({c.first_word, "--bogus"});
        ASSERT_TRUE(std::holds_alternative<UsageError>(out)) << c.first_word;
        const std::string& text = std::get<UsageError>(out).text;
        // A failure prints both the first word and the whole error text.
        EXPECT_NE(text.find("Usage: " + c.name + " [OPTIONS] [SYMBOL]"), std::string::npos) << c.first_word << "\n"
                                                                                            << text;
    }
}

TEST(WindowsProcess, EnvironmentValuesAreUnicode) {
    const char* name = "KESTRUNE_TEST_VALUE";
    // Each value is set with test::set_env and read back as the same UTF-8 bytes through
    // environment_value, with non-ASCII text included.
    for (const std::string value : {"plain", "Zo\xc3\xab \xe5\xb1\xb1\xe7\x94\xb0", "\xf0\x9f\x98\x80"}) {
        test::set_env(name, value);
        EXPECT_EQ(environment_value(name), std::optional<std::string>(value));
    }
    // Passing nullopt unsets the variable, which environment_value reports as nullopt rather than
    // as an empty string.
    test::set_env(name, std::nullopt);
    EXPECT_EQ(environment_value(name), std::nullopt);
}

}  // namespace
}  // namespace kestrune::config
