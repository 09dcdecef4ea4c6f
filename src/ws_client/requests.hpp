#pragma once
// The JSON texts the relay feeds send, and the reading of the relay's text control messages.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::ws_client {

// {"action":"subscribe","symbol":"ABAT"}: compact, members in this order. Bytes of the symbol that are
// not valid UTF-8 are sent as U+FFFD, since JSON cannot carry them.
std::string subscribe_request(std::string_view symbol);
// {"action":"subscribe_luld","symbol":"ABAT"}
std::string luld_subscribe_request(std::string_view symbol);
// {"action":"pong"}
std::string pong_request();

enum class ControlText : std::uint8_t {
    Ping,     // an object whose "type" is exactly the string "Ping"
    Status,   // an object whose "type" is exactly the string "Status"
    Unknown,  // any other JSON value
    Invalid,  // not JSON at all
};

ControlText classify_control_text(std::string_view text);

}  // namespace kestrune::ws_client
