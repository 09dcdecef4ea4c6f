/*
 * Reads a JSON text as a stream of parser events and hands each value to a visitor, together with
 * the containers open around it. No tree is built. EventReader turns each nlohmann SAX callback
 * into a JsonValue, keeps the stack of open containers with the member each is at, and records why
 * reading ended. scan_json runs the parse and returns that record. classify_control_text scans to
 * a depth of kControlDepth and picks out the top-level "type" member.
 */
#include "ws_client/control_text.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/text_cap.hpp"

namespace kestrune::ws_client {

namespace {

class EventReader {
public:
    EventReader(std::size_t max_depth, const std::function<bool(const JsonValue&)>& visit)
        : max_depth_(max_depth), visit_(visit) {}

    bool null() { return value(JsonKind::Null); }
    bool boolean(bool) { return value(JsonKind::Boolean); }
    bool number_integer(std::int64_t v) { return value(JsonKind::Number, static_cast<double>(v)); }
    bool number_unsigned(std::uint64_t v) { return value(JsonKind::Number, static_cast<double>(v)); }
    bool number_float(double v, const std::string&) { return value(JsonKind::Number, v); }
    bool string(std::string& s) { return value(JsonKind::Text, 0.0, s); }
    bool binary(nlohmann::json::binary_t&) { return value(JsonKind::Null); }
    // The container is shown to the visitor before it is pushed, so its levels are those of its
    // parents. If the visitor stops reading, the short-circuit leaves enter uncalled.
    bool start_object(std::size_t) { return value(JsonKind::Object) && enter(true); }
    bool start_array(std::size_t) { return value(JsonKind::Array) && enter(false); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    bool key(std::string& k) {
        // No member name the readers look for comes near the cap.
        levels_.back().member = capped_text(k, kCapName);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        end_ = JsonScan::Invalid;
        return false;
    }

    JsonScan end() const noexcept { return end_; }

private:
    bool value(JsonKind kind, double number = 0.0, std::string_view text = {}) {
        const JsonValue v{std::span<const JsonLevel>(levels_.data(), levels_.size()), kind, number, text};
        if (visit_(v)) return true;
        end_ = JsonScan::Stopped;
        return false;
    }
    bool enter(bool object) {
        // With max_depth 8, the eighth nested container still opens, but the ninth ends reading as
        // TooDeep.
        if (levels_.size() >= max_depth_) {
            end_ = JsonScan::TooDeep;
            return false;
        }
        levels_.push_back(JsonLevel{object, {}});
        return true;
    }
    bool leave() {
        levels_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    const std::function<bool(const JsonValue&)>& visit_;
    std::vector<JsonLevel> levels_;  // the open containers, at most max_depth_
    JsonScan end_ = JsonScan::Read;
};

}  // namespace

JsonScan scan_json(std::string_view text, std::size_t max_depth, const std::function<bool(const JsonValue&)>& visit) {
    EventReader reader(max_depth, visit);
    (void)nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    return reader.end();
}

ControlText classify_control_text(std::string_view text) {
    bool object = false;
    bool type_is_text = false;
    std::string type;
    const JsonScan end = scan_json(text, kControlDepth, [&](const JsonValue& v) {
        // Only the top value has no levels, so object says whether the whole text is an object.
        if (v.levels.empty()) {
            object = v.kind == JsonKind::Object;
        } else if (v.at({"type"})) {
            // A member given twice counts with its last value; no type of ours is long.
            type_is_text = v.kind == JsonKind::Text;
            // A string longer than 16 bytes leaves type empty. That matches neither Ping nor
            // Status, so it gives Unknown.
            type = type_is_text && v.text.size() <= 16 ? std::string(v.text) : std::string();
        }
        return true;
    });
    // A text nesting too deep is refused unread, as one that is no JSON.
    if (end != JsonScan::Read) return ControlText::Invalid;
    if (!object || !type_is_text) return ControlText::Unknown;
    if (type == "Ping") return ControlText::Ping;
    if (type == "Status") return ControlText::Status;
    return ControlText::Unknown;
}

}  // namespace kestrune::ws_client
