#pragma once
// The API key in relay URLs: put in percent-encoded, and masked wherever a URL reaches the log.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::log {

// Replaces the value of every "api_key=" parameter that follows '?' or '&' with "***"; a value ends at
// the next '&' or '#', so keys go into URLs only through percent_encode.
std::string mask_api_key(std::string_view url);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~, so a key placed in a URL cannot carry '&' or
// '#' past mask_api_key. Ordinary keys come out unchanged.
std::string percent_encode(std::string_view text);

// The URL with "api_key=<key>" appended at the very end: after '&' when the text holds a '?'
// anywhere, after '?' otherwise; absent key: the URL unchanged. The key is percent-encoded: an
// ordinary key goes out unchanged, while one holding '&', '#', '=', '?', '%' or spaces can neither
// split the query nor escape the mask.
std::string append_api_key(std::string url, const std::optional<std::string>& api_key);

}  // namespace kestrune::log
