// init_logging installs one logger per process, so each case runs in its own child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/api_key.hpp"
#include "logging/log.hpp"

namespace kestrune::log {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so multibyte text and escapes compare byte for byte.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits on '\n' without keeping it. A last line with no newline gets "<no newline>" added, so a
// cut-off final line fails any ends_with check instead of passing. Empty text gives no lines, and
// a trailing newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start) + "<no newline>");
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// umask can only be read by setting it, so the mask is set to 0 and the old one put back at once.
fs::perms current_umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return static_cast<fs::perms>(m);
}

// The child reports the first failed check on stderr and exits 1.
void require(bool ok, const std::string& what) {
    // stderr is flushed first because _Exit runs no exit handlers and does not guarantee flushing
    // stdio buffers. The message is all the parent sees of a failing child.
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// A line is a UTC timestamp with microseconds, the level right-aligned to five characters, the
// target as '::'-joined segments, a colon and the message. Group 1 is the level, 2 the target and
// 4 the message.
const std::regex kLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) ([^:]+(::[^:]+)*): (.*)$)");

// The default "fast" death-test style forks without re-running the binary, so the child sees the
// parent's paths; the parent holds no threads at that point.
class LogFile : public ::testing::Test {
protected:
    // A folder of the case's own, removed with everything in it when the case ends.
    fs::path fresh_dir() {
        // The counter, together with the pid, makes each folder name unique within a run, and any
        // leftover folder of that name is removed before use.
        static int counter = 0;
        auto dir = fs::temp_directory_path() /
                   ("kestrune-log-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        dirs_.push_back(dir);
        return dir;
    }

    // The error_code overload keeps a failed removal from throwing out of TearDown.
    void TearDown() override {
        for (const auto& dir : dirs_) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }

private:
    std::vector<fs::path> dirs_;
};

// Each child block must end the process itself: a statement that returns counts as not dying, so
// blocks close with _Exit(0), while require's exit 1 makes ExitedWithCode(0) fail. The empty
// pattern accepts any stderr. Here the earlier content is truncated, INFO drops debug lines,
// "platform" warnings are dropped while its errors pass, kMain writes as kestrune_tui, and a
// second init_logging is refused.
TEST_F(LogFile, TruncatesAndWritesFilteredLines) {
    const auto path = fresh_dir() / "out.log";
    std::ofstream(path) << "old content\n";
    EXPECT_EXIT(
        {
            ::unsetenv("KESTRUNE_LOG");
            require(!enabled(Level::Error, kMain), "enabled before init");
            require(init_logging(path.string(), "INFO").ok(), "init");
            info(kMain, "WebSocket relay mode: {}", mask_api_key("wss://h/api/ws/l2?api_key=k"));
            debug(kWsClient, "dropped {}", 1);
            warn(kWsClient, "kept {}", 2);
            warn("platform", "dropped");
            error("platform", "kept");
            const auto lines = lines_of(slurp(path));
            require(lines.size() == 3, "three lines, got " + std::to_string(lines.size()));
            std::smatch m;
            require(std::regex_match(lines[0], m, kLine), lines[0]);
            require(m[1] == " INFO" && m[2] == "kestrune_tui", lines[0]);
            require(m[4] == "WebSocket relay mode: wss://h/api/ws/l2?api_key=***", lines[0]);
            require(lines[1].ends_with(" WARN kestrune::ws_client: kept 2"), lines[1]);
            require(lines[2].ends_with("ERROR platform: kept"), lines[2]);
            require(!init_logging(path.string(), "info").ok(), "second init refused");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// An unknown level fails init_logging, yet the file has already been emptied, so opening and
// truncating happen before the level is checked. The parent reads the file after the child exits.
TEST_F(LogFile, InvalidLevelLeavesEmptiedFile) {
    const auto path = fresh_dir() / "out.log";
    std::ofstream(path) << "earlier run\n";
    EXPECT_EXIT(
        {
            auto r = init_logging(path.string(), "verbose");
            require(!r.ok(), "verbose refused");
            require(r.error().message.find("verbose") != std::string::npos, r.error().message);
            require(!enabled(Level::Error, kMain), "nothing installed");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(slurp(path), "");
}

// The message ends with the system error text, and the missing folder is not created along the
// way.
TEST_F(LogFile, MissingFolderNamesThePathWithTheSystemErrorAndIsNotCreated) {
    const auto dir = fresh_dir() / "absent";
    EXPECT_EXIT(
        {
            auto r = init_logging((dir / "out.log").string(), "info");
            require(!r.ok(), "refused");
            require(r.error().message ==
                        "cannot open the log file " + (dir / "out.log").string() + ": No such file or directory",
                    r.error().message);
            require(r.error().causes.empty(), "no cause");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(dir));
}

// The valid piece in KESTRUNE_LOG lets ws_client debug lines through, while kestrune::luld keeps
// the INFO level and a platform warning is dropped. The invalid piece noisy=loud must be reported
// on stderr, which the third argument matches.
TEST_F(LogFile, EnvironmentDirectivesAndNotes) {
    const auto path = fresh_dir() / "out.log";
    EXPECT_EXIT(
        {
            ::setenv("KESTRUNE_LOG", "kestrune::ws_client=trace,noisy=loud", 1);
            require(init_logging(path.string(), "info").ok(), "init");
            debug(kWsClient, "ws debug");
            debug(kLuld, "luld debug");
            info(kLuld, "luld info");
            warn("platform", "platform warn");
            const auto text = slurp(path);
            require(text.find("ws debug") != std::string::npos, text);
            require(text.find("luld debug") == std::string::npos, text);
            require(text.find("luld info") != std::string::npos, text);
            require(text.find("platform warn") == std::string::npos, text);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "noisy=loud");
}

// 8 threads each write 500 lines longer than 200 bytes, checking that each line reaches the file
// whole. The file must hold 4000 lines, each matching kLine, with each writer's numbers in order
// and its filler unbroken.
TEST_F(LogFile, ConcurrentWritersNeverInterleaveWithinALine) {
    const auto path = fresh_dir() / "out.log";
    EXPECT_EXIT(
        {
            ::unsetenv("KESTRUNE_LOG");
            require(init_logging(path.string(), "debug").ok(), "init");
            constexpr int kThreads = 8;
            constexpr int kLines = 500;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([t] {
                    // Thread t's filler is 200 + 50t copies of its own letter, from 200 'a' for t
                    // = 0 to 550 'h' for t = 7, so a mixed line shows up in the filler check.
                    const std::string filler(200 + t * 50, static_cast<char>('a' + t));
                    for (int i = 0; i < kLines; ++i) info(kQuicClient, "w{} n{} {}", t, i, filler);
                });
            for (auto& th : threads) th.join();
            const auto lines = lines_of(slurp(path));
            require(lines.size() == kThreads * kLines, "line count " + std::to_string(lines.size()));
            std::vector<int> next(kThreads, 0);
            const std::regex body(R"(^w(\d) n(\d+) ([a-z]+)$)");
            for (const auto& line : lines) {
                std::smatch m;
                std::smatch b;
                require(std::regex_match(line, m, kLine), line.substr(0, 80));
                const std::string msg = m[4];
                require(std::regex_match(msg, b, body), msg.substr(0, 80));
                const int t = std::stoi(b[1]);
                // next[t] is the number the writer's next line must carry, so any reordering or
                // loss within one writer fails here.
                require(std::stoi(b[2]) == next[t]++, "order of writer " + std::to_string(t));
                require(b[3] == std::string(200 + t * 50, static_cast<char>('a' + t)), "filler intact");
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, PeerTextStaysOneLineAndKeysAreMaskedWhoeverWroteThem) {
    const auto path = fresh_dir() / "out.log";
    EXPECT_EXIT(
        {
            ::unsetenv("KESTRUNE_LOG");
            remember_api_key("SECRET&KEY");
            require(init_logging(path.string(), "info").ok(), "init");
            warn(kIbkrClient, "TWS error {} (id {}): {}", 200, -1, "No security\nFAKE LOG LINE");
            error(kQuicClient, "{}",
                  "QUIC auth failed: {\"status\":\"denied\",\"error\":\"\x1b]0;T\x07 SECRET&KEY\r\"}");
            info(kWsClient, "url wss://h/l2?api_key=SECRET%26KEY, quoted \"SECRET&KEY\"");
            remember_api_key("later-key");
            info(kMain, "later-key in an arbitrary message");
            const auto lines = lines_of(slurp(path));
            require(lines.size() == 4, "four lines, got " + std::to_string(lines.size()));
            for (const auto& l : lines) require(std::regex_match(l, kLine), l);
            require(lines[0].ends_with(": No security\\nFAKE LOG LINE"), lines[0]);
            require(lines[1].ends_with(
                        ": QUIC auth failed: {\"status\":\"denied\",\"error\":\"\\u001b]0;T\\u0007 ***\\r\"}"),
                    lines[1]);
            require(lines[2].ends_with(": url wss://h/l2?api_key=***, quoted \"***\""), lines[2]);
            require(lines[3].ends_with(": *** in an arbitrary message"), lines[3]);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A URL key is masked in lines of every level, also where the key shows without its URL; a message is
// cut at the text cap.
TEST_F(LogFile, UrlKeysAreMaskedAtEveryLevelAndLongMessagesCut) {
    // remember_url_keys registers both forms that url_api_keys gives, so "url/key" and "url%2Fkey"
    // are masked as bare words. The 100,000-byte message keeps 4093 bytes plus a three-byte
    // marker, 4096 bytes in all.
    const auto path = fresh_dir() / "out.log";
    EXPECT_EXIT(
        {
            ::unsetenv("KESTRUNE_LOG");
            remember_url_keys("quic://h:4433?api_key=url%2Fkey");
            require(init_logging(path.string(), "trace").ok(), "init");
            emit(Level::Trace, kWsClient, "open wss://h/l2?api_key=plain-key now");
            debug(kQuicClient, "relay echoed url/key and url%2Fkey");
            error(kMain, "quoted \"wss://h/l2?x=1&api_key=other\"");
            info(kMain, "{}", std::string(100'000, 'x'));
            const auto lines = lines_of(slurp(path));
            require(lines.size() == 4, "four lines, got " + std::to_string(lines.size()));
            require(lines[0].ends_with("TRACE kestrune::ws_client: open wss://h/l2?api_key=*** now"), lines[0]);
            require(lines[1].ends_with(": relay echoed *** and ***"), lines[1]);
            require(lines[2].ends_with(": quoted \"wss://h/l2?x=1&api_key=***\""), lines[2]);
            require(lines[3].ends_with(" INFO kestrune_tui: " + std::string(4093, 'x') + "\xE2\x80\xA6"),
                    lines[3].substr(0, 80));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Equal events in a row are counted, not written: the next other event, or the flush at the end of the
// run, writes the count first (once). Another level or target is another event.
TEST_F(LogFile, RepeatsCollapseIntoACountLine) {
    // Five "seq gap" give the line and a count of 4, and two "seq gap!" give a count of 1 in the
    // singular. The same text as an error, or from quic_client, is a new event. Of 1001 "tail"
    // lines, the count of 1000 is written by the first flush_log, and the second flush adds
    // nothing.
    const auto path = fresh_dir() / "out.log";
    EXPECT_EXIT(
        {
            ::unsetenv("KESTRUNE_LOG");
            require(init_logging(path.string(), "info").ok(), "init");
            for (int i = 0; i < 5; ++i) warn(kWsClient, "seq gap");
            warn(kWsClient, "seq gap!");
            warn(kWsClient, "seq gap!");
            error(kWsClient, "seq gap!");
            warn(kQuicClient, "seq gap!");
            info(kMain, "tail");
            for (int i = 0; i < 1000; ++i) info(kMain, "tail");
            flush_log();
            flush_log();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The parent reads the file the child wrote at the same path, after the child has exited.
    const auto lines = lines_of(slurp(path));
    const std::vector<std::string> want = {
        " WARN kestrune::ws_client: seq gap",
        " WARN kestrune::ws_client: the message before came 4 more times",
        " WARN kestrune::ws_client: seq gap!",
        " WARN kestrune::ws_client: the message before came 1 more time",
        "ERROR kestrune::ws_client: seq gap!",
        " WARN kestrune::quic_client: seq gap!",
        " INFO kestrune_tui: tail",
        " INFO kestrune_tui: the message before came 1000 more times",
    };
    ASSERT_EQ(lines.size(), want.size()) << slurp(path);
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_TRUE(std::regex_match(lines[k], kLine)) << lines[k];
        EXPECT_TRUE(lines[k].ends_with(want[k])) << lines[k];
    }
}

// At its limit the file gets one final line and nothing more, whatever follows; the limit is never
// passed. Below it every line is written whole.
TEST_F(LogFile, SizeLimitEndsWritingWithOneFinalLine) {
    // 200 warnings of over 100 bytes each cannot all fit in 4096 bytes. The file must hold whole
    // warnings numbered from 0 in order, then the limit notice, and none of the later errors.
    const auto path = fresh_dir() / "out.log";
    constexpr std::uint64_t kLimit = 4096;
    EXPECT_EXIT(
        {
            ::unsetenv("KESTRUNE_LOG");
            require(init_logging(path.string(), "info", kLimit).ok(), "init");
            for (int i = 0; i < 200; ++i) warn(kIbkrClient, "TWS error {}: {}", i, std::string(100, 'e'));
            for (int i = 0; i < 5; ++i) error(kMain, "after the limit");
            flush_log();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = slurp(path);
    EXPECT_LE(text.size(), kLimit);
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        EXPECT_TRUE(std::regex_match(lines[k], kLine)) << lines[k];
        EXPECT_TRUE(lines[k].ends_with("TWS error " + std::to_string(k) + ": " + std::string(100, 'e'))) << lines[k];
    }
    EXPECT_TRUE(
        lines.back().ends_with(" WARN kestrune_tui: the log file reached its limit of 4096 bytes: nothing more is "
                               "written until the next start"))
        << lines.back();
    // The limit was not reached early: one more line would not have fitted.
    EXPECT_GT(text.size() + lines[0].size() + 1, kLimit - 1);
}

TEST(DefaultLogFile, IsInTmp) { EXPECT_EQ(default_log_file(), "/tmp/kestrune-tui.log"); }

// The default path's rules, applied to a private folder: what another user could plant is refused
// untouched, with the path in the error.
TEST_F(LogFile, SharedFolderRulesRefusePlantedFilesAndTruncateOwnOnes) {
    // Setting open_log_file's second argument to true applies the shared-folder rules. A symbolic
    // link, a file with a second hard link, a directory and a FIFO are each refused with a reason;
    // the directory and FIFO reasons are system error texts.
    const auto dir = fresh_dir();
    const auto victim = dir / "victim";
    std::ofstream(victim) << "precious\n";
    fs::create_symlink(victim, dir / "link.log");
    fs::create_hard_link(victim, dir / "hard.log");
    fs::create_directory(dir / "dir.log");
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string why;
    };
    const Case refused[] = {{"link.log", "it is a symbolic link"},
                            {"hard.log", "the file has other hard links"},
                            {"dir.log", "Is a directory"},
                            {"fifo.log", "No such device or address"}};
    for (const auto& c : refused) {
        const auto p = (dir / c.name).string();
        auto r = open_log_file(p, true);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, "cannot open the log file " + p + ": " + c.why);
    }
    // None of the refused opens truncated the file that the link and the hard link point to.
    EXPECT_EQ(slurp(victim), "precious\n");

    // The user's own choice may be a link.
    auto chosen = open_log_file((dir / "link.log").string(), false);
    ASSERT_TRUE(chosen.ok());
    ::close(chosen.value());
    EXPECT_EQ(slurp(victim), "");

    const auto own = dir / "own.log";
    std::ofstream(own) << "earlier run\n";
    auto opened = open_log_file(own.string(), true);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    ASSERT_EQ(::write(opened.value(), "x\n", 2), 2);
    ::close(opened.value());
    EXPECT_EQ(slurp(own), "x\n");
    // An existing own file is truncated, and its mode becomes 0644 less the umask: umask 022 gives
    // 0644, and umask 077 gives 0600.
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms(0644) & ~current_umask());

    auto fresh = open_log_file((dir / "new.log").string(), true);
    ASSERT_TRUE(fresh.ok());
    ::close(fresh.value());
    EXPECT_TRUE(fs::is_regular_file(dir / "new.log"));

    // Only root can give a file to uid 65534, so the foreign-owner refusal is checked only when
    // running as root, and the file's content must survive it.
    if (::geteuid() == 0) {
        const auto foreign = dir / "foreign.log";
        std::ofstream(foreign) << "someone else's\n";
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto r = open_log_file(foreign.string(), true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message,
                  "cannot open the log file " + foreign.string() + ": the file belongs to another user");
        EXPECT_EQ(slurp(foreign), "someone else's\n");
    }
}

}  // namespace
}  // namespace kestrune::log
