/*
 * Drives StreamMessage through a table of piece sequences; StreamMessage reads one message made of
 * a 4-byte big-endian length prefix and its payload from stream pieces of any size. Each piece
 * goes to feed with its end-of-stream flag, and the test checks the returned Step for its state,
 * the bytes stored and whether unread stream remains. held must always equal the running sum of
 * stored bytes. Taking a completed message's payload empties the store, and a second test reads
 * back the length that a refused prefix announced.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quic_client/stream_message.hpp"

namespace kestrune::quic_client {
namespace {

using State = StreamMessage::State;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One feed call: the bytes of the piece, whether the stream ends with it, and the Step expected
// back.
struct Piece {
    std::string_view bytes;
    bool fin = false;
    StreamMessage::Step want;
};

struct Case {
    const char* name;
    std::uint32_t max_payload;
    std::vector<Piece> pieces;
    std::string payload;  // taken when the last step completes the message
};

TEST(StreamMessage, TakesTheLengthPrefixedMessageFromPiecesOfAnySize) {
    using namespace std::string_view_literals;
    // The cases show the rules. The bound is inclusive: 3 passes at max 3, and 4 is too_large. On
    // too_large, stored counts only prefix bytes. Bytes past the message are not stored. At a
    // final state, unread_rest is true when bytes remain in the piece or fin was not set.
    const Case cases[] = {
        {"whole in one piece", 100, {{"\0\0\0\3abc"sv, true, {State::complete, 7, false}}}, "abc"},
        {"the prefix split, the payload byte by byte",
         100,
         {{"\0\0"sv, false, {State::partial, 2, false}},
          {"\0\2a"sv, false, {State::partial, 3, false}},
          {"b"sv, false, {State::complete, 1, true}}},
         "ab"},
        {"an empty payload", 100, {{"\0\0\0\0"sv, true, {State::complete, 4, false}}}, ""},
        {"length 0 with more behind it", 100, {{"\0\0\0\0zz"sv, true, {State::complete, 4, true}}}, ""},
        {"a second message behind it is not kept",
         100,
         {{"\0\0\0\1x\0\0\0\1y"sv, true, {State::complete, 5, true}}},
         "x"},
        {"exactly the bound", 3, {{"\0\0\0\3abc"sv, false, {State::complete, 7, true}}}, "abc"},
        {"one above the bound", 3, {{"\0\0\0\4abcd"sv, true, {State::too_large, 4, true}}}, ""},
        {"above the bound, the stream ends at the prefix", 3, {{"\0\0\0\4"sv, true, {State::too_large, 4, false}}}, ""},
        {"above the bound, split prefix",
         1'000'000,
         {{"\0\x0f"sv, false, {State::partial, 2, false}}, {"\x42\x41"sv, false, {State::too_large, 2, true}}},
         ""},
        {"the stream ends in the prefix", 100, {{"\0\0"sv, true, {State::cut_short, 2, false}}}, ""},
        {"the stream ends in the payload",
         100,
         {{"\0\0\0\5ab"sv, false, {State::partial, 6, false}}, {"c"sv, true, {State::cut_short, 1, false}}},
         ""},
        {"an empty last piece",
         100,
         {{"\0\0\0\2a"sv, false, {State::partial, 5, false}}, {""sv, true, {State::cut_short, 0, false}}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamMessage m(c.max_payload);
        std::size_t held = 0;
        for (const auto& p : c.pieces) {
            const auto in = bytes(p.bytes);
            const auto step = m.feed(in, p.fin);
            EXPECT_EQ(step.state, p.want.state);
            EXPECT_EQ(step.stored, p.want.stored);
            EXPECT_EQ(step.unread_rest, p.want.unread_rest);
            held += step.stored;
            EXPECT_EQ(m.held(), held);
        }
        if (c.pieces.back().want.state == State::complete) {
            EXPECT_EQ(m.take_payload(), c.payload);
            EXPECT_EQ(m.held(), 0u);
        }
    }
}

TEST(StreamMessage, ReportsTheAnnouncedLengthOfARefusedMessage) {
    StreamMessage m(1'000'000);
    const auto in = bytes(std::string_view("\x00\x0f\x42\x41", 4));
    EXPECT_EQ(m.feed(in, false).state, State::too_large);
    EXPECT_EQ(m.length(), 1'000'001u);
}

}  // namespace
}  // namespace kestrune::quic_client
