#include "ws_client/control_text.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::ws_client {

ControlText classify_control_text(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return ControlText::Invalid;
    if (!j.is_object()) return ControlText::Unknown;
    const auto it = j.find("type");
    if (it == j.end() || !it->is_string()) return ControlText::Unknown;
    const auto& type = it->get_ref<const std::string&>();
    if (type == "Ping") return ControlText::Ping;
    if (type == "Status") return ControlText::Status;
    return ControlText::Unknown;
}

}  // namespace kestrune::ws_client
