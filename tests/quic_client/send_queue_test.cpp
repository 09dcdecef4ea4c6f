/*
 * Walks one SendQueue through a fixed table of steps, each of which may queue bytes, mark some as
 * sent and acknowledge up to an offset, then checks the unsent pieces, the chunk count and
 * has_unsent. The table shows that mark_sent adds a count while acknowledged takes an absolute
 * offset. For example, "auth\n" spans 0 to 5, and marks of 2 then 3 reach the boundary at 5. A
 * chunk is freed only once the acknowledged offset covers its end.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quic_client/send_queue.hpp"

namespace kestrune::quic_client {
namespace {

// The unsent bytes as `unsent` points at them, piece by piece.
std::vector<std::string> unsent_pieces(SendQueue& q, std::size_t room) {
    // Eight slots bound the pieces `unsent` can report, so `room` must be at most 8.
    std::array<ngtcp2_vec, 8> vecs{};
    const std::size_t n = q.unsent(std::span(vecs.data(), room));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(reinterpret_cast<const char*>(vecs[i].base), vecs[i].len);
    return out;
}

TEST(SendQueue, HandsOutTheUnsentBytesAndFreesOnlyWhollyAcknowledgedChunks) {
    struct Step {
        const char* what;
        std::string push;         // queued first, when not empty
        std::uint64_t sent = 0;   // then marked sent
        std::uint64_t acked = 0;  // then acknowledged up to this offset, when above 0
        std::size_t room = 8;     // pieces `unsent` may fill
        std::vector<std::string> unsent;
        std::size_t chunks;
    };
    const Step steps[] = {
        {"nothing queued", "", 0, 0, 8, {}, 0},
        {"one chunk", "auth\n", 0, 0, 8, {"auth\n"}, 1},
        {"a second chunk", "sub\n", 0, 0, 8, {"auth\n", "sub\n"}, 2},
        {"as much as there is room for", "", 0, 0, 1, {"auth\n"}, 2},
        {"part of the first sent", "", 2, 0, 8, {"th\n", "sub\n"}, 2},
        {"up to the chunk boundary", "", 3, 0, 8, {"sub\n"}, 2},
        {"an ack inside the first chunk frees nothing", "", 0, 4, 8, {"sub\n"}, 2},
        {"an ack of the first chunk frees it", "", 1, 5, 8, {"ub\n"}, 1},
        {"all sent", "lu\n", 6, 0, 8, {}, 2},
        {"all acknowledged", "", 0, 12, 8, {}, 0},
        {"queued again after everything was freed", "x", 0, 0, 8, {"x"}, 1},
    };
    SendQueue q;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        q.push(s.push);
        if (s.sent > 0) q.mark_sent(s.sent);
        if (s.acked > 0) q.acknowledged(s.acked);
        EXPECT_EQ(unsent_pieces(q, s.room), s.unsent);
        EXPECT_EQ(q.chunks(), s.chunks);
        EXPECT_EQ(q.has_unsent(), !s.unsent.empty());
    }
    // Five, four, three and one queued bytes make 13; the final "x" was never marked sent, so sent
    // stops at 12.
    EXPECT_EQ(q.end_offset(), 13u);
    EXPECT_EQ(q.sent_offset(), 12u);
}

}  // namespace
}  // namespace kestrune::quic_client
