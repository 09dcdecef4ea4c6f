#pragma once
// The reading of the relay's text messages: one event reader with a depth limit that builds no tree,
// shared by the L2 control texts and the LULD band texts, and the classification of the control texts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::ws_client {

enum class JsonKind : std::uint8_t { Null, Boolean, Number, Text, Object, Array };

// One open container around a value: whether it is an object and, for an object, the member the value
// stands in (cut when long).
struct JsonLevel {
    bool object = false;
    std::string member;
};

// One value met in the text, a container as it opens; levels holds the containers around it, the
// outermost first (none for the top value).
struct JsonValue {
    std::span<const JsonLevel> levels;
    JsonKind kind = JsonKind::Null;
    double number = 0.0;    // Number
    std::string_view text;  // Text

    // A value straight in an object at this depth, under these member names from the top down.
    bool at(std::initializer_list<std::string_view> members) const noexcept {
        if (levels.size() != members.size()) return false;
        std::size_t k = 0;
        for (const std::string_view m : members) {
            if (!levels[k].object || levels[k].member != m) return false;
            ++k;
        }
        return true;
    }
};

enum class JsonScan : std::uint8_t {
    Read,     // the whole text is one JSON value
    Invalid,  // not JSON
    TooDeep,  // containers nest deeper than the limit: reading stopped there
    Stopped,  // the visitor asked to stop
};

// Reads the text as events, at most max_depth containers deep, so memory stays that of the current
// token and the open containers whatever the text holds. The visitor returns false to stop.
JsonScan scan_json(std::string_view text, std::size_t max_depth, const std::function<bool(const JsonValue&)>& visit);

enum class ControlText : std::uint8_t {
    Ping,     // an object whose "type" is exactly the string "Ping"
    Status,   // an object whose "type" is exactly the string "Status"
    Unknown,  // any other JSON value
    Invalid,  // not JSON at all, or nesting deeper than kControlDepth
};

inline constexpr std::size_t kControlDepth = 8;

ControlText classify_control_text(std::string_view text);

}  // namespace kestrune::ws_client
