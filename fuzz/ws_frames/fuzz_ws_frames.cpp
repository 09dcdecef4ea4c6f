// Bytes from a peer, cut into pieces at random: the frames the scanner finds, and which messages it
// lets the reader take from memory, must not depend on where the cuts fall.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ws_client/frame_scan.hpp"

namespace {

struct Seen {
    std::size_t frames = 0;
    std::vector<bool> plain;
    bool operator==(const Seen&) const = default;
};

Seen scan(std::span<const std::uint8_t> wire, std::span<const std::uint8_t> cuts, std::size_t max) {
    kestrune::ws_client::FrameScanner s;
    s.set_max_payload(max);
    std::size_t at = 0;
    for (std::size_t i = 0; at < wire.size(); ++i) {
        const std::size_t n = cuts.empty() ? wire.size() : 1 + cuts[i % cuts.size()] % 64;
        const std::size_t take = n < wire.size() - at ? n : wire.size() - at;
        s.feed(wire.subspan(at, take));
        at += take;
    }
    Seen out;
    out.frames = s.complete_frames();
    while (s.complete_frames() > 0) {
        out.plain.push_back(s.next_is_plain());
        const std::size_t before = s.complete_frames();
        s.message_read();
        if (s.complete_frames() >= before) std::abort();  // a read always drops a frame
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // Byte 0: the payload limit; byte 1: how many of the next bytes say where to cut.
    const std::size_t max = std::size_t{data[0]} * 4;
    const std::size_t ncuts = data[1] % 16 < size - 2 ? data[1] % 16 : size - 2;
    const std::span<const std::uint8_t> cuts(data + 2, ncuts);
    const std::span<const std::uint8_t> wire(data + 2 + ncuts, size - 2 - ncuts);
    if (!(scan(wire, {}, max) == scan(wire, cuts, max))) std::abort();
    return 0;
}
