#pragma once
// The client's JSON lines on the relay's bidirectional stream, and the checks on the relay's reply line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::quic_client {

inline constexpr std::size_t kMaxAuthReply = 4096;

// The inserted texts are JSON-escaped, so a key or symbol cannot add members to the request.
std::string auth_line(const std::optional<std::string>& api_key);
std::string subscribe_line(std::string_view symbol);
std::string luld_subscribe_line(std::string_view symbol);

// Escapes quotation mark, reverse solidus and control characters; every other byte is kept.
std::string json_escape(std::string_view text);

// Fails with a description of the first invalid or incomplete UTF-8 sequence.
Result<void> check_utf8(std::string_view bytes);

// The relay accepts the key when its reply holds "ok" (quotes included) anywhere.
bool auth_reply_accepted(std::string_view reply);

}  // namespace kestrune::quic_client
