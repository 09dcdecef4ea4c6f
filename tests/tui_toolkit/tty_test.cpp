// The termios backend on a pseudo-terminal the test opens itself.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "tui/toolkit/screen_session.hpp"
#include "tui/toolkit/tty_backend.hpp"

namespace kestrune::tui {
namespace {

using namespace std::chrono_literals;

// Gives each test a real pseudo-terminal. The backend gets the slave side as both input and
// output, and the test plays the user on the master side: type sends bytes as if keys were
// pressed, and read_output collects what the backend wrote.
class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        winsize ws{};
        ws.ws_col = 100;
        ws.ws_row = 30;
        // The 100×30 window size set here is what size() must report later.
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    }
    void TearDown() override {
        // The guards are needed because HangUpIsAnErrorNotAHang closes the master itself and sets
        // it to -1.
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    void type(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads what the backend wrote, waiting a bounded time for `n` bytes.
    std::string read_output(std::size_t n) const {
        std::string out;
        (void)test::eventually([&] {
            pollfd p{master_, POLLIN, 0};
            // A zero poll timeout keeps each try from blocking, and eventually repeats the try.
            if (::poll(&p, 1, 0) <= 0) return false;
            char buf[256];
            const ssize_t got = ::read(master_, buf, sizeof buf);
            if (got <= 0) return true;  // the terminal is gone: nothing more comes
            out.append(buf, static_cast<std::size_t>(got));
            return out.size() >= n;
        });
        return out;
    }
    // Terminal modes are read from the slave side, where the backend changes them.
    termios modes() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave_, &t), 0);
        return t;
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(Pty, RawModeLetsControlKeysThroughAndIsUndone) {
    // The snapshot lets restoration be compared flag word by flag word, not just the four bits
    // checked below.
    const termios before = modes();
    ASSERT_TRUE(before.c_lflag & ISIG);
    {
        TtyBackend tty(slave_, slave_);
        ASSERT_TRUE(tty.enable_raw_mode().ok());
        const termios raw = modes();
        EXPECT_FALSE(raw.c_lflag & ISIG);  // Ctrl+C is a key, not SIGINT
        EXPECT_FALSE(raw.c_iflag & IXON);  // Ctrl+Q and Ctrl+S are keys, not flow control
        EXPECT_FALSE(raw.c_lflag & ICANON);
        EXPECT_FALSE(raw.c_lflag & ECHO);
        ASSERT_TRUE(tty.disable_raw_mode().ok());
        EXPECT_EQ(modes().c_lflag, before.c_lflag);
        EXPECT_EQ(modes().c_iflag, before.c_iflag);
        // Raw mode is entered again so that destruction is tested from the raw state.
        ASSERT_TRUE(tty.enable_raw_mode().ok());
    }
    // Destroyed while raw: the saved modes come back.
    EXPECT_EQ(modes().c_lflag, before.c_lflag);
    EXPECT_EQ(modes().c_iflag, before.c_iflag);
}

TEST_F(Pty, KeysSizeAndOutput) {
    TtyBackend tty(slave_, slave_);
    ASSERT_TRUE(tty.enable_raw_mode().ok());
    auto size = tty.size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, (Size{100, 30}));

    // With a zero timeout and no input waiting, poll_event succeeds with an empty optional.
    auto none = tty.poll_event(0ms);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    type("\x1b");  // a lone ESC is Esc at once
    auto esc = tty.poll_event(5s);
    ASSERT_TRUE(esc.ok());
    ASSERT_TRUE(esc->has_value());
    EXPECT_EQ((*esc)->code, KeyCode::of(Key::Esc));

    // Two keys arrive in one write, and each poll_event call must return just one of them, in
    // order.
    type("\x03\x1b[A");
    auto ctrl_c = tty.poll_event(5s);
    ASSERT_TRUE(ctrl_c.ok() && ctrl_c->has_value());
    EXPECT_EQ(**ctrl_c, (KeyEvent{KeyCode::character('c'), Modifiers::Control, KeyKind::Press}));
    auto up = tty.poll_event(5s);
    ASSERT_TRUE(up.ok() && up->has_value());
    EXPECT_EQ((*up)->code, KeyCode::of(Key::Up));

    ASSERT_TRUE(tty.write("\x1b[1;1Hhi\n").ok());
    ASSERT_TRUE(tty.flush().ok());
    // Nine bytes is the whole string: the newline arrives without a carriage return added.
    EXPECT_EQ(read_output(9), "\x1b[1;1Hhi\n");  // raw: no newline translation
}

TEST_F(Pty, SessionEntersAndLeavesTheAlternateScreen) {
    const termios before = modes();
    TtyBackend tty(slave_, slave_);
    {
        auto session = ScreenSession::start(tty);
        ASSERT_TRUE(session.ok());
        // The eight bytes expected are exactly the enter sequence: start writes nothing else to
        // the terminal.
        EXPECT_EQ(read_output(8), "\x1b[?1049h");
        EXPECT_FALSE(modes().c_lflag & ISIG);
        ASSERT_TRUE(session->finish().ok());
    }
    EXPECT_EQ(read_output(8), "\x1b[?1049l");
    EXPECT_EQ(modes().c_lflag, before.c_lflag);
}

// Closing the master hangs up the slave. poll_event must then return an error instead of waiting
// out its timeout.
TEST_F(Pty, HangUpIsAnErrorNotAHang) {
    TtyBackend tty(slave_, slave_);
    ASSERT_TRUE(tty.enable_raw_mode().ok());
    ::close(master_);
    master_ = -1;
    auto r = tty.poll_event(5s);
    EXPECT_FALSE(r.ok());
}

// Pipes are not terminals, so enable_raw_mode must fail with a non-empty message and size() must
// fail too.
TEST(TtyBackend, NotATerminalFailsWithTheSystemError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        TtyBackend tty(fds[0], fds[1]);
        auto r = tty.enable_raw_mode();
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_FALSE(tty.size().ok());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(Pty, RequireTerminalNamesTheStreamThatIsNone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(require_terminal(slave_, slave_).ok());
    struct Case {
        int in, out;
        const char* message;
    };
    // The third case shows that the input side is checked first when both streams are pipes.
    for (const Case c : {Case{fds[0], slave_, "standard input is not a terminal"},
                         Case{slave_, fds[1], "standard output is not a terminal"},
                         Case{fds[0], fds[1], "standard input is not a terminal"}}) {
        auto r = require_terminal(c.in, c.out);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.message);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(Pty, SignalsWakeThePollAndAreTakenInOrder) {
    auto pipe = SignalPipe::install();
    ASSERT_TRUE(pipe.ok());
    // While the first pipe exists, a second install fails.
    EXPECT_FALSE(SignalPipe::install().ok()) << "one pipe at a time";
    TtyBackend tty(slave_, slave_, pipe->get());
    ASSERT_TRUE(tty.enable_raw_mode().ok());
    EXPECT_FALSE(tty.take_signal());
    // The list includes signals whose default action would end or stop the process, so surviving
    // all the raise calls shows each was caught and recorded.
    const std::vector<int> sent = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM,
                                   SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT, SIGTSTP, SIGCONT};
    for (int sig : sent) ASSERT_EQ(std::raise(sig), 0) << sig;
    // The process is still here: each was only recorded. The poll returns at once without a key.
    auto r = tty.poll_event(30s);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    std::vector<int> got;
    while (auto sig = tty.take_signal()) got.push_back(*sig);
    // take_signal hands out each raised signal once, in the order raised, and then returns empty.
    EXPECT_EQ(got, sent);
    // Keys still come through once the signals are taken.
    type("q");
    r = tty.poll_event(5s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, (KeyEvent{KeyCode::character('q'), Modifiers::None, KeyKind::Press}));
}

// action_of sorts signals into End, Stop, Continue or None, and SIGHUP's handler is compared
// before, during and after the pipe's lifetime.
TEST(SignalPipe, ActionsAndTheHandlersGoBackAfterwards) {
    const std::vector<std::pair<int, SignalAction>> actions = {
        {SIGTERM, SignalAction::End},  {SIGQUIT, SignalAction::End},   {SIGUSR2, SignalAction::End},
        {SIGXFSZ, SignalAction::End},  {SIGTSTP, SignalAction::Stop},  {SIGCONT, SignalAction::Continue},
        {SIGPIPE, SignalAction::None}, {SIGWINCH, SignalAction::None}, {SIGCHLD, SignalAction::None},
    };
    for (const auto& [sig, action] : actions) EXPECT_EQ(action_of(sig), action) << sig;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &before), 0);
    {
        auto pipe = SignalPipe::install();
        ASSERT_TRUE(pipe.ok());
        struct sigaction during {};
        ASSERT_EQ(sigaction(SIGHUP, nullptr, &during), 0);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_TRUE(SignalPipe::install().ok()) << "a new pipe after the last one went";
}

TEST(SignalPipeDeathTest, AnEndingSignalNeverTakenIsRaisedAgainWhenTheWatchGoes) {
    // EXPECT_EXIT runs this block in a child process. SIGTERM is recorded but never taken, and the
    // test expects reset() to raise it again, so the child dies by SIGTERM. Reaching _Exit(0), or
    // _Exit(3) when install fails, makes the test fail.
    EXPECT_EXIT(
        {
            auto pipe = SignalPipe::install();
            if (!pipe.ok()) std::_Exit(3);
            std::raise(SIGTERM);
            pipe->reset();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(TtyBackend, FailedFlushDropsWhatItCouldNotSend) {
    // Writing to a pipe with no reader raises SIGPIPE, whose default action ends the process.
    ignore_broken_pipes();  // or the write below would end the test
    int first[2];
    ASSERT_EQ(::pipe(first), 0);
    const int out = first[1];
    ::close(first[0]);  // nobody reads: the write fails with EPIPE
    // Input is -1 because only output is used.
    TtyBackend tty(-1, out);
    ASSERT_TRUE(tty.write("\x1b[?1049h").ok());
    EXPECT_FALSE(tty.flush().ok());
    // The same descriptor number now leads to a reader: only what comes after the failure arrives.
    int second[2];
    ASSERT_EQ(::pipe(second), 0);
    // dup2 places the new pipe's write end at the same number, so the backend's stored descriptor
    // now reaches second[0].
    ASSERT_EQ(::dup2(second[1], out), out);
    ::close(second[1]);
    ASSERT_TRUE(tty.write("next").ok());
    ASSERT_TRUE(tty.flush().ok());
    ::close(out);
    std::string got;
    char buf[64];
    // Reads until end of file, which comes once every write end is closed: second[1] above and out
    // just before.
    for (ssize_t n; (n = ::read(second[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(second[0]);
    // The bytes buffered before the failed flush are dropped, not sent again with "next".
    EXPECT_EQ(got, "next");
}

}  // namespace
}  // namespace kestrune::tui
