#include "luld/luld_message.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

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

// Reads the few members a band message has straight from the parser's events, building no tree, so the
// memory is that of the parser's current token. A member given twice counts with its last value, as in
// a JSON object.
class BandReader {
public:
    bool null() { return value(Kind::Other); }
    bool boolean(bool) { return value(Kind::Other); }
    bool number_integer(std::int64_t v) { return value(Kind::Number, static_cast<double>(v)); }
    bool number_unsigned(std::uint64_t v) { return value(Kind::Number, static_cast<double>(v)); }
    bool number_float(double v, const std::string&) { return value(Kind::Number, v); }
    bool string(std::string& s) { return value(Kind::Text, 0.0, &s); }
    bool binary(nlohmann::json::binary_t&) { return value(Kind::Other); }
    bool start_object(std::size_t) { return value(Kind::Object) && enter(); }
    bool start_array(std::size_t) { return value(Kind::Other) && enter(); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    bool key(std::string& k) {
        if (depth_ == 1) member_ = k;
        if (depth_ == 2 && in_data_) data_member_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    LuldText result() const {
        if (!type_is_text_) return {};
        if (type_ == "Ping") return LuldText{LuldText::Kind::Ping, {}};
        if (type_ != "Luld" || !has_data_) return {};
        return LuldText{LuldText::Kind::Bands, {limit_up_, limit_down_}};
    }

private:
    enum class Kind : std::uint8_t { Other, Number, Text, Object };

    // One value at the current depth, a container before it is entered.
    bool value(Kind kind, double number = 0.0, const std::string* text = nullptr) {
        if (depth_ == 0) return kind == Kind::Object;  // anything else is no band message: stop here
        if (depth_ == 1 && member_ == "type") {
            type_is_text_ = kind == Kind::Text;
            type_ = type_is_text_ ? *text : std::string();
        } else if (depth_ == 1 && member_ == "data") {
            has_data_ = true;
            data_is_object_ = kind == Kind::Object;
            limit_up_ = limit_down_ = 0.0;
        } else if (depth_ == 2 && in_data_) {
            // A limit that is not a number reads 0.0.
            const double v = kind == Kind::Number ? number : 0.0;
            if (data_member_ == "limit_up") limit_up_ = v;
            if (data_member_ == "limit_down") limit_down_ = v;
        }
        return true;
    }
    bool enter() {
        if (++depth_ > kMaxDepth) return false;
        if (depth_ == 2) {
            in_data_ = member_ == "data" && data_is_object_;
            data_member_.clear();
        }
        return true;
    }
    bool leave() {
        if (depth_ == 2) in_data_ = false;
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::string member_;       // the current member of the top-level object
    std::string data_member_;  // the current member of "data"
    bool in_data_ = false;     // inside the object that "data" holds
    bool type_is_text_ = false;
    std::string type_;
    bool has_data_ = false;
    bool data_is_object_ = false;
    double limit_up_ = 0.0;
    double limit_down_ = 0.0;
};

}  // namespace

LuldText parse_luld_text(std::string_view text) {
    BandReader reader;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return {};
    return reader.result();
}

}  // namespace kestrune::luld
