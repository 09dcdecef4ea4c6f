// Bytes from a peer, cut into pieces at random: which messages the reader takes itself, and the bytes
// the gate lets through for the others, must not depend on where the cuts fall; every byte is either
// taken or let through, once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ws_client/frame_scan.hpp"

namespace {

struct Seen {
    std::vector<bool> plain;
    std::vector<std::size_t> passed;  // per message let through, its bytes
    std::size_t left = 0;             // at the end, bytes of no whole frame
    bool operator==(const Seen&) const = default;
};

Seen scan(std::span<const std::uint8_t> wire, std::span<const std::uint8_t> cuts, std::size_t max) {
    using Kind = kestrune::ws_client::FrameScanner::Front::Kind;
    kestrune::ws_client::FrameScanner s;
    s.set_max_payload(max);
    Seen out;
    std::size_t from = 0;  // the first byte neither taken nor let through
    std::size_t to = 0;    // the end of what has arrived
    for (std::size_t i = 0;;) {
        const auto here = wire.subspan(from, to - from);
        if (s.message_open()) {
            const std::size_t n = s.pass(here);
            if (n > here.size()) std::abort();
            out.passed.back() += n;
            from += n;
            if (!s.message_open()) continue;
        } else if (const auto f = s.front(here); f.kind == Kind::Plain) {
            if (f.header + f.payload > here.size() || f.header == 0) std::abort();
            out.plain.push_back(true);
            from += f.header + f.payload;
            continue;
        } else if (f.kind == Kind::Other) {
            out.plain.push_back(false);
            out.passed.push_back(0);
            s.open_message();
            continue;
        }
        if (to == wire.size()) break;
        const std::size_t n = cuts.empty() ? wire.size() : 1 + cuts[i++ % cuts.size()] % 64;
        to += n < wire.size() - to ? n : wire.size() - to;
    }
    out.left = wire.size() - from;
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
