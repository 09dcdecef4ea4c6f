// Which messages the reader may take from memory: every split of the bytes gives the same answers.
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

std::span<const std::uint8_t> bytes(const std::string& s, std::size_t from, std::size_t n) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()) + from, n};
}

TEST(FrameScanner, TellsPlainMessagesAtEverySplit) {
    for (const auto& c : cases()) {
        std::string wire;
        for (const auto& f : c.frames) wire += f;
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, wire.size()}) {
            FrameScanner scan;
            scan.set_max_payload(kMax);
            for (std::size_t at = 0; at < wire.size(); at += chunk)
                scan.feed(bytes(wire, at, std::min(chunk, wire.size() - at)));
            EXPECT_EQ(scan.complete_frames(), c.frames.size()) << c.name << " / " << chunk;
            for (std::size_t m = 0; m < c.plain.size(); ++m) {
                EXPECT_EQ(scan.next_is_plain(), c.plain[m]) << c.name << " / " << chunk << " / message " << m;
                scan.message_read();
            }
            EXPECT_EQ(scan.complete_frames(), 0u) << c.name << " / " << chunk;
            EXPECT_FALSE(scan.next_is_plain()) << c.name;
        }
    }
}

TEST(FrameScanner, AFrameCountsOnlyOnceItsLastByteHasArrived) {
    const std::string wire = binary(std::string(200, 'x')) + binary("");
    FrameScanner scan;
    scan.set_max_payload(kMax);
    scan.feed(bytes(wire, 0, 3));  // inside the extended length
    EXPECT_FALSE(scan.next_is_plain());
    scan.feed(bytes(wire, 3, 200));  // one payload byte short
    EXPECT_FALSE(scan.next_is_plain());
    EXPECT_EQ(scan.complete_frames(), 0u);
    scan.feed(bytes(wire, 203, 1));
    EXPECT_TRUE(scan.next_is_plain());
    EXPECT_EQ(scan.complete_frames(), 1u);
    scan.feed(bytes(wire, 204, 2));  // an empty frame is whole with its header
    EXPECT_EQ(scan.complete_frames(), 2u);
}

}  // namespace
}  // namespace kestrune::ws_client
