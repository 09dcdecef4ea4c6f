// Which messages the reader takes itself, and what the gate gives Beast of the others: every split of
// the bytes gives the same answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frames.hpp"
#include "ws_client/frame_scan.hpp"

namespace kestrune::ws_client {
namespace {

using test::binary;
using test::frame;
using test::ping;
using test::text;

constexpr std::size_t kMax = 1000;

struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<bool> plain;  // per message, in order: may it be read from memory
};

std::vector<Case> cases() {
    const std::string big(kMax, 'b');
    return {
        {"small binary frames", {binary("a"), binary(""), binary("ccc")}, {true, true, true}},
        {"16- and 64-bit lengths", {binary(std::string(126, 'x')), binary(std::string(kMax, 'y'))}, {true, true}},
        {"text is Beast's", {text("t"), binary("b")}, {false, true}},
        {"a ping goes with the message after it", {ping("p"), binary("b"), binary("c")}, {false, true}},
        {"a fragmented message", {frame("a", {.fin = false}), frame("b", {.op = 0}), binary("c")}, {false, true}},
        {"a ping inside a fragmented message",
         {frame("a", {.fin = false}), ping(""), frame("b", {.op = 0}), binary("c")},
         {false, true}},
        {"masked", {frame("m", {.masked = true}), binary("c")}, {false, true}},
        {"reserved bits", {frame("r", {.rsv = 4}), frame("r", {.rsv = 1}), binary("c")}, {false, false, true}},
        {"lengths not in their shortest form",
         {frame("5", {.length_form = 16}), frame(std::string(300, 'x'), {.length_form = 64}), binary("c")},
         {false, false, true}},
        {"over the limit", {binary(big + "!"), binary(big)}, {false, true}},
        {"an unknown opcode", {frame("?", {.op = 0x3}), binary("c")}, {false, true}},
    };
}

// What a reader sees of `wire` arriving in pieces of `chunk` bytes: per message whether it took it
// itself (plain), and the bytes the gate let through for each message it did not take.
struct Seen {
    std::vector<bool> plain;
    std::vector<std::string> passed;
};

Seen read_in_pieces(const std::string& wire, std::size_t chunk) {
    FrameScanner scan;
    scan.set_max_payload(kMax);
    Seen seen;
    std::string held;
    std::size_t at = 0;
    for (;;) {
        const std::span<const std::uint8_t> here(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
        if (scan.message_open()) {
            const std::size_t n = scan.pass(here);
            seen.passed.back().append(held, 0, n);
            held.erase(0, n);
            if (!scan.message_open()) continue;
        } else if (const auto f = scan.front(here); f.kind == FrameScanner::Front::Kind::Plain) {
            seen.plain.push_back(true);
            held.erase(0, f.header + f.payload);
            continue;
        } else if (f.kind == FrameScanner::Front::Kind::Other) {
            seen.plain.push_back(false);
            seen.passed.emplace_back();
            scan.open_message();
            continue;
        }
        if (at == wire.size()) break;
        const std::size_t n = std::min(chunk, wire.size() - at);
        held.append(wire, at, n);
        at += n;
    }
    EXPECT_TRUE(held.empty());
    return seen;
}

TEST(FrameScanner, TellsPlainMessagesAndGatesTheRestAtEverySplit) {
    for (const auto& c : cases()) {
        std::string wire;
        for (const auto& f : c.frames) wire += f;
        // The gate lets through exactly the frames of each message the reader leaves to Beast: those
        // up to a data frame with FIN, control frames before it included.
        std::vector<std::string> messages(1);
        for (const auto& f : c.frames) {
            messages.back() += f;
            const auto first = static_cast<unsigned char>(f[0]);
            if ((first & 0x80u) != 0 && (first & 0x08u) == 0) messages.emplace_back();
        }
        messages.pop_back();
        ASSERT_EQ(messages.size(), c.plain.size()) << c.name;
        std::vector<std::string> expected;
        for (std::size_t m = 0; m < messages.size(); ++m)
            if (!c.plain[m]) expected.push_back(messages[m]);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, wire.size()}) {
            const Seen seen = read_in_pieces(wire, chunk);
            EXPECT_EQ(seen.plain, c.plain) << c.name << " / " << chunk;
            EXPECT_EQ(seen.passed, expected) << c.name << " / " << chunk;
        }
    }
}

TEST(FrameScanner, AFrameIsPlainOnlyOnceItsLastByteHasArrived) {
    const std::string wire = binary(std::string(200, 'x')) + binary("");
    FrameScanner scan;
    scan.set_max_payload(kMax);
    const auto front = [&](std::size_t from, std::size_t n) {
        return scan.front({reinterpret_cast<const std::uint8_t*>(wire.data()) + from, n}).kind;
    };
    using K = FrameScanner::Front::Kind;
    EXPECT_EQ(front(0, 3), K::Partial);    // inside the extended length
    EXPECT_EQ(front(0, 203), K::Partial);  // one payload byte short
    EXPECT_EQ(front(0, 204), K::Plain);
    EXPECT_EQ(front(204, 1), K::Partial);
    EXPECT_EQ(front(204, 2), K::Plain);  // an empty frame is whole with its header
    const auto whole = scan.front({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
    EXPECT_EQ(whole.header, 4u);
    EXPECT_EQ(whole.payload, 200u);
}

}  // namespace
}  // namespace kestrune::ws_client
