/*
 * Builds the JSON requests sent to the relay, and classifies its control texts by parsing each one
 * into a full tree.
 */
#include "ws_client/requests.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::ws_client {

namespace {

std::string action_request(std::string_view action, std::string_view symbol) {
    // ordered_json keeps insertion order, so action comes before symbol.
    nlohmann::ordered_json j;
    j["action"] = action;
    j["symbol"] = symbol;
    // replace: invalid UTF-8 must neither throw out of the feed task nor reach the relay unescaped.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string subscribe_request(std::string_view symbol) { return action_request("subscribe", symbol); }

std::string luld_subscribe_request(std::string_view symbol) { return action_request("subscribe_luld", symbol); }

std::string pong_request() { return R"({"action":"pong"})"; }

ControlText classify_control_text(std::string_view text) {
    // With exceptions off, text that is not JSON yields a discarded value rather than a throw.
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return ControlText::Invalid;
    if (!j.is_object()) return ControlText::Unknown;
    const auto it = j.find("type");
    // A missing or non-string type gives Unknown, not Invalid.
    if (it == j.end() || !it->is_string()) return ControlText::Unknown;
    const auto& type = it->get_ref<const std::string&>();
    if (type == "Ping") return ControlText::Ping;
    if (type == "Status") return ControlText::Status;
    return ControlText::Unknown;
}

}  // namespace kestrune::ws_client
