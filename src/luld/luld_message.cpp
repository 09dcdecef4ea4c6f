#include "luld/luld_message.hpp"

#include <nlohmann/json.hpp>

namespace kestrune::luld {

std::string luld_url(std::string_view remote) {
    static constexpr std::string_view kL2Path = "/api/ws/l2";
    static constexpr std::string_view kLuldPath = "/api/ws/luld";
    if (remote.ends_with(kL2Path)) {
        std::string out(remote.substr(0, remote.size() - kL2Path.size()));
        out += kLuldPath;
        return out;
    }
    if (remote.ends_with("/l2")) {
        std::string out(remote.substr(0, remote.size() - 2));
        out += "luld";
        return out;
    }
    while (remote.ends_with('/')) remote.remove_suffix(1);
    std::string out(remote);
    out += kLuldPath;
    return out;
}

namespace {

double limit(const nlohmann::json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

}  // namespace

LuldText parse_luld_text(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return {};
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return {};
    const auto& name = type->get_ref<const std::string&>();
    if (name == "Ping") return LuldText{LuldText::Kind::Ping, {}};
    if (name != "Luld") return {};
    const auto data = j.find("data");
    if (data == j.end()) return {};
    LuldText out{LuldText::Kind::Bands, {}};
    if (data->is_object()) {
        out.bands.limit_up = limit(*data, "limit_up");
        out.bands.limit_down = limit(*data, "limit_down");
    }
    return out;
}

}  // namespace kestrune::luld
