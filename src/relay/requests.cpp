/*
 * Builds the relay's JSON requests by string concatenation, escaping only the inserted symbol or
 * key.
 */
#include "relay/requests.hpp"

#include "core/json_escape.hpp"
#include "core/utf8.hpp"

namespace kestrune::relay {

namespace {

// Only the symbol is escaped, because action always comes from the fixed literals below.
std::string action_request(std::string_view action, std::string_view symbol) {
    std::string out = "{\"action\":\"";
    out += action;
    out += "\",\"symbol\":\"";
    out += json_escape(symbol);
    out += "\"}";
    return out;
}

}  // namespace

// The symbol is made valid UTF-8 before escaping, so the text message stays UTF-8.
std::string subscribe_request(std::string_view symbol) { return action_request("subscribe", utf8_lossy(symbol)); }

std::string luld_subscribe_request(std::string_view symbol) {
    return action_request("subscribe_luld", utf8_lossy(symbol));
}

std::string pong_request() { return R"({"action":"pong"})"; }

// A missing key becomes an empty string value.
std::string auth_line(const std::optional<std::string>& api_key) {
    std::string out = "{\"action\":\"auth\",\"api_key\":\"";
    out += json_escape(api_key.value_or(std::string()));
    out += "\"}\n";
    return out;
}

// Unlike subscribe_request, this does no UTF-8 repair, and the newline ends the line.
std::string subscribe_line(std::string_view symbol) { return action_request("subscribe", symbol) + '\n'; }

std::string luld_subscribe_line(std::string_view symbol) { return action_request("subscribe_luld", symbol) + '\n'; }

}  // namespace kestrune::relay
