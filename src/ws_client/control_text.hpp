#pragma once
// The reading of the relay's text control messages.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::ws_client {

enum class ControlText : std::uint8_t {
    Ping,     // an object whose "type" is exactly the string "Ping"
    Status,   // an object whose "type" is exactly the string "Status"
    Unknown,  // any other JSON value
    Invalid,  // not JSON at all
};

ControlText classify_control_text(std::string_view text);

}  // namespace kestrune::ws_client
