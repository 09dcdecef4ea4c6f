#pragma once
// The JSON texts the relay feeds send: compact, members in a fixed order, the inserted texts escaped
// so that a key or symbol cannot add members. The WebSocket feed sends each as one text message; the
// QUIC feed writes each as one line on its bidirectional stream.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::relay {

// {"action":"subscribe","symbol":"ABAT"}. Bytes of the symbol that are not valid UTF-8 are sent as
// U+FFFD, since a WebSocket text message must be UTF-8.
std::string subscribe_request(std::string_view symbol);
// {"action":"subscribe_luld","symbol":"ABAT"}
std::string luld_subscribe_request(std::string_view symbol);
// {"action":"pong"}
std::string pong_request();

// The QUIC lines: the request and a line feed; the inserted bytes are kept as they are, the relay
// checks them itself. An absent key is sent as the empty text.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol);
std::string luld_subscribe_line(std::string_view symbol);

}  // namespace kestrune::relay
