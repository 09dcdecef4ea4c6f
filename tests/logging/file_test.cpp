// init_logging installs one logger per process, so each case runs in its own child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace kestrune::log {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir() {
    static int counter = 0;
    auto dir = fs::temp_directory_path() /
               ("kestrune-log-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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

// The child reports the first failed check on stderr and exits 1.
void require(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

const std::regex kLine(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) ([^:]+(::[^:]+)*): (.*)$)");

// The default "fast" death-test style forks without re-running the binary, so the child sees the
// parent's paths; the parent holds no threads at that point.
class LogFile : public ::testing::Test {};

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

TEST_F(LogFile, MissingFolderIsTheSystemErrorAndNotCreated) {
    const auto dir = fresh_dir() / "absent";
    EXPECT_EXIT(
        {
            auto r = init_logging((dir / "out.log").string(), "info");
            require(!r.ok(), "refused");
            require(r.error().message == "No such file or directory", r.error().message);
            require(r.error().causes.empty(), "no cause");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(dir));
}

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
                require(std::stoi(b[2]) == next[t]++, "order of writer " + std::to_string(t));
                require(b[3] == std::string(200 + t * 50, static_cast<char>('a' + t)), "filler intact");
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune::log
