// The settings file on Windows: its DACL read back, the bytes as written, and a replace that cannot
// happen leaving the old file whole.
#include <windows.h>

#include <aclapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "config/private_file.hpp"
#include "config/settings.hpp"
#include "support/env.hpp"

namespace kestrune::config {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder under the temp directory, named with a random number so that
// concurrent runs do not meet; TearDown removes it with the error_code overload, so cleanup never
// throws.
class PrivateFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("kestrune-settings-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path file() const { return dir_ / "kestrune-tui.json"; }
    // Binary mode keeps the bytes unchanged, so the comparisons can see any carriage returns.
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The tests expect a count of 1, which shows no temporary file was left beside the settings
    // file.
    std::size_t entries() const {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }
    fs::path dir_;
};

// Queries the current user's token in two calls: the first, with no buffer, only reports the
// needed size; DWORD elements keep TOKEN_USER aligned, and the + 1 covers a size that is not a
// multiple of 4. The returned SID points into this buffer, so the buffer must outlive it.
std::vector<DWORD> token_user() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<DWORD> buf(size / sizeof(DWORD) + 1);
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
    ::CloseHandle(token);
    return buf;
}

// Positional fields: host, port, api_key, protocol, remote, quic_url.
const SavedSettings kFull{"10.0.0.5", 7497, "k-123", "quic", "wss://relay.example/api/ws/l2", "quic://h:4433"};

// Detects Wine by the Wine-specific wine_get_version export of ntdll.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Saved over nothing and over a file of other content: the exact bytes (binary, no carriage returns),
// read back the same, and nothing left beside.
TEST_F(PrivateFile, SavesWriteTheExactBytesAndLeaveNothingBeside) {
    std::ofstream(file(), std::ios::binary) << "old";
    // Round 0 saves over a file holding "old"; round 1 removes it first and saves over nothing.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) fs::remove(file());
        ASSERT_TRUE(save_settings_to(file(), kFull).ok()) << round;
        EXPECT_EQ(read(), compose_settings(kFull));
        EXPECT_EQ(load_settings_from(file()), kFull);
        EXPECT_EQ(entries(), 1u);
    }
}

// Saved over a file anyone may change: one protected entry, the user's, inheriting nothing.
TEST_F(PrivateFile, SavesEndOwnerOnly) {
    if (under_wine()) GTEST_SKIP() << "Wine keeps no DACL: it makes one up from the file's Unix mode";
    const auto user = token_user();
    PSID me = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    std::ofstream(file(), std::ios::binary) << "old";
    // Starting from a null DACL shows that the save sets a new DACL instead of keeping the old
    // file's one.
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(file().c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);  // a null DACL: everyone has full access
    ASSERT_TRUE(save_settings_to(file(), kFull).ok());
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(file().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &sd),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    // SE_DACL_PROTECTED blocks entries inherited from the folder.
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherits from its folder";
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1u);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // SidStart is the first DWORD of the SID stored inside the ACE, so its address is the SID
    // itself.
    EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me));
    ::LocalFree(sd);
}

// The old file open without delete sharing cannot be replaced, and a folder stands where the file
// goes: the save fails, what was there stays, and no temporary file is left.
TEST_F(PrivateFile, AReplaceThatCannotHappenKeepsTheOldFile) {
    std::ofstream(file(), std::ios::binary) << "precious";
    // The handle shares read and write but not delete, so the save's replace is expected to fail
    // while it is open.
    HANDLE held = ::CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto r = save_settings_to(file(), kFull);
    ::CloseHandle(held);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("Failed to replace ", 0), 0u) << r.error().message;
    EXPECT_EQ(read(), "precious");
    EXPECT_EQ(entries(), 1u);

    fs::remove(file());
    // A folder now stands at the file's path; the save must fail and leave it as it is.
    fs::create_directory(file());
    EXPECT_FALSE(save_settings_to(file(), kFull).ok());
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(PrivateFile, ReadsOnlySmallRegularFiles) {
    // read_small_file returns the contents only for an existing regular file no longer than the
    // limit: 8 bytes pass a limit of 8 but not a limit of 7.
    EXPECT_EQ(read_small_file(file(), 8), std::nullopt);  // missing
    fs::create_directory(file());
    EXPECT_EQ(read_small_file(file(), 8), std::nullopt);
    fs::remove(file());
    std::ofstream(file(), std::ios::binary) << "12345678";
    EXPECT_EQ(read_small_file(file(), 8), std::optional<std::string>("12345678"));
    EXPECT_EQ(read_small_file(file(), 7), std::nullopt);
}

// HOME when it is set, else USERPROFILE (the usual case), with any script in the user's name.
TEST(HomeFolder, HomeFirstThenTheUserProfileInAnyScript) {
    struct Case {
        std::optional<std::string> home, profile;
        std::optional<std::string> folder;  // UTF-8
    };
    const Case cases[] = {
        {std::nullopt, "C:\\Users\\Zo\xc3\xab", "C:\\Users\\Zo\xc3\xab"},
        {std::nullopt, "C:\\Users\\\xe5\xb1\xb1\xe7\x94\xb0", "C:\\Users\\\xe5\xb1\xb1\xe7\x94\xb0"},
        {"D:\\home\\trader", "C:\\Users\\trader", "D:\\home\\trader"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    // The real values are copied before the loop so they can be restored; a pointer from getenv
    // may not survive a later change to the variable.
    const char* saved_home = std::getenv("HOME");
    const char* saved_profile = std::getenv("USERPROFILE");
    const std::optional<std::string> home_before = saved_home ? std::optional<std::string>(saved_home) : std::nullopt;
    const std::optional<std::string> profile_before =
        saved_profile ? std::optional<std::string>(saved_profile) : std::nullopt;
    for (const Case& c : cases) {
        test::set_env("HOME", c.home);
        test::set_env("USERPROFILE", c.profile);
        const auto path = settings_path();
        if (!c.folder) {
            EXPECT_FALSE(path) << "no folder at all";
            EXPECT_EQ(no_home_reason(), "HOME and USERPROFILE are unset or not valid text");
            continue;
        }
        ASSERT_TRUE(path) << *c.folder;
        const std::u8string text = path->u8string();
        // u8string gives the UTF-8 bytes, copied into a std::string to compare with the expected
        // folder plus the fixed settings path.
        EXPECT_EQ(std::string(text.begin(), text.end()), *c.folder + "\\.config\\tarnvelde\\kestrune-tui.json");
    }
    test::set_env("HOME", home_before);
    test::set_env("USERPROFILE", profile_before);
}

}  // namespace
}  // namespace kestrune::config
