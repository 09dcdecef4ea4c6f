// The console backend where no console is: what a redirected stream gets, and the control-event watch.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>

#include <gtest/gtest.h>

#include "tui/toolkit/signals.hpp"
#include "tui/toolkit/tty_backend.hpp"

namespace kestrune::tui {
namespace {

class CrtPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::_pipe(fds_, 4096, _O_BINARY), 0); }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) ::_close(fd);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(CrtPipe, APipeIsNoConsole) {
    auto r = require_terminal(fds_[0], fds_[1]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "standard input is not a terminal");
    TtyBackend tty(fds_[0], fds_[1]);
    auto raw = tty.enable_raw_mode();
    ASSERT_FALSE(raw.ok());
    EXPECT_FALSE(raw.error().message.empty());
    EXPECT_FALSE(tty.size().ok());
    EXPECT_TRUE(tty.disable_raw_mode().ok());  // nothing was changed, nothing to give back
}

// Output is sent as it is, with no line feed turned into a carriage return and line feed.
TEST_F(CrtPipe, OutputArrivesByteForByte) {
    TtyBackend tty(-1, fds_[1]);
    const std::string bytes = "\x1b[?1049h\xe2\xa3\xbf line\nnext\r\n";
    ASSERT_TRUE(tty.write(bytes).ok());
    ASSERT_TRUE(tty.flush().ok());
    std::string got(bytes.size() + 8, '\0');
    const int n = ::_read(fds_[0], got.data(), static_cast<unsigned>(got.size()));
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, bytes);
}

TEST(ControlEvents, EveryEventEndsAndOneWatchAtATime) {
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
        EXPECT_EQ(action_of(static_cast<int>(event)), SignalAction::End) << event;
    EXPECT_EQ(action_of(3), SignalAction::None);
    {
        auto watch = SignalPipe::install();
        ASSERT_TRUE(watch.ok()) << watch.error().message;
        EXPECT_FALSE(SignalPipe::install().ok()) << "one watch at a time";
        EXPECT_FALSE((*watch)->take());
        EXPECT_EQ(::WaitForSingleObject(reinterpret_cast<HANDLE>((*watch)->wait_handle()), 0),
                  static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_TRUE(SignalPipe::install().ok()) << "a new watch after the last one went";
}

}  // namespace
}  // namespace kestrune::tui
