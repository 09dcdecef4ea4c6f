#include "luld/luld_message.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "ws_client/control_text.hpp"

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

// A band message is an object holding an object; two levels more leave room for members the relay may
// add. A deeper text is refused as soon as the reader meets it, before it costs memory or time.
constexpr std::size_t kMaxDepth = 4;

}  // namespace

LuldText parse_luld_text(std::string_view text) {
    using ws_client::JsonKind;
    using ws_client::JsonValue;
    bool type_is_text = false;
    std::string type;
    bool has_data = false;
    double limit_up = 0.0;
    double limit_down = 0.0;
    // A member given twice counts with its last value, as in a JSON object.
    const auto end = ws_client::scan_json(text, kMaxDepth, [&](const JsonValue& v) {
        if (v.levels.empty()) return v.kind == JsonKind::Object;  // anything else is no band message
        if (v.at({"type"})) {
            type_is_text = v.kind == JsonKind::Text;
            type = type_is_text && v.text.size() <= 4 ? std::string(v.text) : std::string();
        } else if (v.at({"data"})) {
            has_data = true;
            limit_up = limit_down = 0.0;
        } else if (v.at({"data", "limit_up"}) || v.at({"data", "limit_down"})) {
            // A limit that is not a number reads 0.0.
            const double n = v.kind == JsonKind::Number ? v.number : 0.0;
            (v.levels[1].member == "limit_up" ? limit_up : limit_down) = n;
        }
        return true;
    });
    if (end != ws_client::JsonScan::Read || !type_is_text) return {};
    if (type == "Ping") return LuldText{LuldText::Kind::Ping, {}};
    if (type != "Luld" || !has_data) return {};
    return LuldText{LuldText::Kind::Bands, {limit_up, limit_down}};
}

}  // namespace kestrune::luld
