#pragma once
// The pure parts of the LULD band feed: the endpoint URL and the reading of one text message.
#include <cstdint>
#include <string>
#include <string_view>

#include "feed/records.hpp"

namespace kestrune::luld {

// The LULD endpoint for a relay URL, from the text before its query or fragment: "/api/ws/l2" becomes
// "/api/ws/luld", else a final "/l2" becomes "/luld", else trailing '/' are dropped and "/api/ws/luld" is
// appended. The query and the fragment follow unchanged, so a key in the query stays in it.
std::string luld_url(std::string_view remote);

struct LuldText {
    enum class Kind : std::uint8_t { Bands, Ping, Ignore };
    Kind kind = Kind::Ignore;
    feed::LuldBands bands;  // set for Bands
    bool operator==(const LuldText&) const = default;
};

// One relay text: {"type":"Luld","data":{...}} gives Bands (a limit that is missing or not a number
// reads 0.0), {"type":"Ping"} gives Ping, anything else Ignore, a text nesting deeper than 4 levels too.
LuldText parse_luld_text(std::string_view text);

}  // namespace kestrune::luld
