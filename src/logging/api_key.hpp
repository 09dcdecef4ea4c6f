#pragma once
// The API key in relay URLs: put in percent-encoded, and masked wherever a URL reaches the log.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::log {

// Replaces the value of every "api_key=" parameter that follows '?' or '&' with "***"; a value ends at
// the next '&' or '#', so keys go into URLs only through percent_encode.
std::string mask_api_key(std::string_view url);

// The same for any text that may quote a URL, such as a log message: a value also ends at a space,
// a control, a quote or one of , ; ) ] } >, which percent-encoded keys never hold.
std::string mask_api_key_in_text(std::string_view text);

// The values of the "api_key=" parameters mask_api_key would mask, each as written and, when it holds
// percent escapes, decoded as well.
std::vector<std::string> url_api_keys(std::string_view url);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~, so a key placed in a URL cannot carry '&' or
// '#' past mask_api_key. Ordinary keys come out unchanged.
std::string percent_encode(std::string_view text);

// The URL with "api_key=<key>" appended at the very end: after '&' when the text holds a '?'
// anywhere, after '?' otherwise; absent key: the URL unchanged. The key is percent-encoded: an
// ordinary key goes out unchanged, while one holding '&', '#', '=', '?', '%' or spaces can neither
// split the query nor escape the mask.
std::string append_api_key(std::string url, const std::optional<std::string>& api_key);

}  // namespace kestrune::log
