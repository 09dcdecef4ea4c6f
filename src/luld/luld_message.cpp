#include "luld/luld_message.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ws_client/control_text.hpp"

namespace kestrune::luld {

namespace {

// The rules on the text before the query: "/api/ws/l2" becomes "/api/ws/luld", else a final "/l2"
// becomes "/luld", else trailing '/' are dropped and "/api/ws/luld" is appended.
std::string luld_path(std::string_view path) {
    static constexpr std::string_view kL2Path = "/api/ws/l2";
    static constexpr std::string_view kLuldPath = "/api/ws/luld";
    if (path.ends_with(kL2Path)) {
        std::string out(path.substr(0, path.size() - kL2Path.size()));
        out += kLuldPath;
        return out;
    }
    if (path.ends_with("/l2")) {
        std::string out(path.substr(0, path.size() - 2));
        out += "luld";
        return out;
    }
    while (path.ends_with('/')) path.remove_suffix(1);
    std::string out(path);
    out += kLuldPath;
    return out;
}

}  // namespace

std::string luld_url(std::string_view remote) {
    // A URL's path ends at its first '?' or '#' (RFC 3986, section 3): scheme, authority and path come
    // before it, the query and the fragment after it stay as they are.
    const std::size_t end = std::min(remote.find_first_of("?#"), remote.size());
    std::string out = luld_path(remote.substr(0, end));
    out += remote.substr(end);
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
