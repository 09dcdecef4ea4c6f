// The broker's bytes as the reader sees them: the first byte picks the server version, the rest is the
// stream, fed in chunks whose sizes come from the input too. Nothing may crash or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ibkr_client/messages.hpp"
#include "ibkr_client/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrune::ibkr_client;
    if (size < 2) return 0;
    const int version = kMinServerVersion + data[0] % (kMaxServerVersion - kMinServerVersion + 1);
    const std::size_t chunk = 1 + data[1] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    FrameDecoder decoder;
    while (!rest.empty()) {
        const auto n = rest.size() < chunk ? rest.size() : chunk;
        decoder.feed(rest.substr(0, n));
        rest.remove_prefix(n);
        for (;;) {
            auto frame = decoder.next();
            if (!frame.ok()) return 0;  // the reader closes the connection here
            if (!frame->has_value()) break;
            auto msg = decode_message(version, **frame);
            (void)msg;
            (void)decode_server_hello(**frame);
        }
    }
    return 0;
}
