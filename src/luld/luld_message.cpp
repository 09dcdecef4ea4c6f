#include "luld/luld_message.hpp"

#include <cstddef>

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

// A band message is an object holding an object; two levels more leave room for members the relay may
// add. A deeper text is refused as soon as the parser meets it, before it costs memory or time.
constexpr std::size_t kMaxDepth = 4;

// Builds the tree as json::parse does, stopping the parser at the first level past kMaxDepth.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    explicit DepthLimitedBuilder(nlohmann::json& root)
        : nlohmann::detail::json_sax_dom_parser<nlohmann::json>(root, /*allow_exceptions=*/false) {}
    bool start_object(std::size_t n) { return ++depth_ <= kMaxDepth && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return ++depth_ <= kMaxDepth && json_sax_dom_parser::start_array(n); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

private:
    std::size_t depth_ = 0;
};

// The text as JSON, or a discarded value when it is no JSON or nests too deep.
nlohmann::json parse_shallow(std::string_view text) {
    nlohmann::json root;
    DepthLimitedBuilder builder(root);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder) || builder.is_errored())
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return root;
}

double limit(const nlohmann::json& data, const char* key) {
    const auto it = data.find(key);
    if (it == data.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

}  // namespace

LuldText parse_luld_text(std::string_view text) {
    const auto j = parse_shallow(text);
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
