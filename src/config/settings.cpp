// nlohmann-json keeps the last of two equal keys and skips a leading byte-order mark, and both must
// fail here, so the file is read through a SAX handler that applies the reading rules itself.
#include "config/settings.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "config/private_file.hpp"
#include "core/json_escape.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"

namespace kestrune::config {
namespace {

using json = nlohmann::json;

// The first six values are in array-form order, because top_value casts the element count to a
// Field, and each value's number is also its bit in seen_; Ignore and Fail never take a position.
enum class Field { Host, Port, ApiKey, Protocol, Remote, QuicUrl, Ignore, Fail };

// Any other key maps to Ignore, so an unknown member is accepted whatever its value holds, nested
// containers included.
Field field_of_key(std::string_view key) {
    if (key == "host") return Field::Host;
    if (key == "port") return Field::Port;
    if (key == "api_key") return Field::ApiKey;
    if (key == "protocol") return Field::Protocol;
    if (key == "remote") return Field::Remote;
    if (key == "quic_url") return Field::QuicUrl;
    return Field::Ignore;
}

// Applies the reading rules while the parser walks the text; returning false stops the parse.
class SettingsReader {
public:
    SavedSettings result;

    // A top-level null leaves its field absent. In the array form it still uses up a position, and
    // only a seventh element fails. Anything deeper sits inside an ignored member and passes.
    bool null() { return depth_ > 1 || (depth_ == 1 && top_value() != Field::Fail); }
    bool boolean(bool) { return other_scalar(); }
    bool number_integer(json::number_integer_t) { return other_scalar(); }  // only negatives land here
    // A top-level value of depth 0 means the whole text is a bare scalar, which fails here and in
    // every scalar handler.
    bool number_unsigned(json::number_unsigned_t v) {
        if (depth_ != 1) return depth_ > 1;
        Field f = top_value();
        if (f == Field::Ignore) return true;
        // Only port takes a number, within 0..65535: 8080 is stored, 70000 stops the parse, and a
        // number for host fails.
        if (f != Field::Port || v > 65535) return false;
        result.port = static_cast<std::uint16_t>(v);
        return true;
    }
    bool number_float(json::number_float_t, const std::string&) { return other_scalar(); }
    bool string(std::string& v) {
        if (depth_ != 1) return depth_ > 1;
        Field f = top_value();
        if (f == Field::Ignore) return true;
        // Past this test f is one of the five text fields, so text_slot's default branch is
        // reached only for QuicUrl.
        if (f == Field::Port || f == Field::Fail) return false;
        text_slot(f) = std::move(v);
        return true;
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(true); }
    bool key(std::string& k) {
        // Keys inside an ignored nested object are neither mapped nor checked for duplicates.
        if (depth_ != 1) return true;
        key_field_ = field_of_key(k);
        if (key_field_ == Field::Ignore) return true;
        // Example: api_key is value 2, so bit 4. A second "api_key" finds that bit already set and
        // stops the parse.
        auto bit = 1u << static_cast<unsigned>(key_field_);
        if ((seen_ & bit) != 0) return false;
        seen_ |= bit;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        // An array with 3 to 6 elements is accepted, and the positions after the last one stay
        // absent. An empty top-level object needs nothing and gives all-absent.
        if (depth_ == 1 && elements_ < 3) return false;  // host, port and api_key must be there
        return close();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    int depth_ = 0;
    bool top_is_object_ = false;
    Field key_field_ = Field::Ignore;
    unsigned seen_ = 0;
    std::size_t elements_ = 0;  // array form: elements read so far

    // Where the next top-level value goes; in the array form each call takes the next position.
    Field top_value() {
        if (top_is_object_) return key_field_;
        if (elements_ >= 6) return Field::Fail;
        // This advances the position, so each top-level value must call top_value exactly once,
        // whichever handler sees it.
        return static_cast<Field>(elements_++);
    }

    std::optional<std::string>& text_slot(Field f) {
        switch (f) {
            case Field::Host: return result.host;
            case Field::ApiKey: return result.api_key;
            case Field::Protocol: return result.protocol;
            case Field::Remote: return result.remote;
            default: return result.quic_url;
        }
    }

    // A boolean or a number that is not a valid port: fine only as an ignored member.
    bool other_scalar() {
        if (depth_ != 1) return depth_ > 1;
        return top_value() == Field::Ignore;
    }
    bool open(bool object) {
        if (depth_ == 0) {
            top_is_object_ = object;
        } else if (depth_ == 1 && top_value() != Field::Ignore) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
};

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    append_json_escaped(out, s);
    out.push_back('"');
}

// The path's UTF-8 bytes are copied byte by byte, so the message holds them whatever the native
// path encoding is.
Error folder_error(const std::filesystem::path& p, const std::error_code& ec) {
    const std::u8string name = p.u8string();
    return Error("Failed to create folder " + std::string(name.begin(), name.end()) + ": " + ec.message());
}

}  // namespace

std::optional<std::filesystem::path> settings_path() {
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / ".config" / "tarnvelde" / "kestrune-tui.json";
}

std::optional<SavedSettings> parse_settings(std::string_view text) {
    // Every string stored in the result is therefore valid UTF-8.
    if (!valid_utf8(text)) return std::nullopt;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    SettingsReader reader;
    // In strict mode only whitespace may follow the value. With comments not ignored, a comment
    // becomes a parse error, and parse_error turns it into a false return.
    bool ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::nullopt;
    return std::move(reader.result);
}

std::string compose_settings(const SavedSettings& s) {
    // Example: all-absent settings give "{", then "\n  \"host\": null" and ",\n  \"port\": null"
    // and so on for all six keys in fixed order, then "\n}".
    std::string out = "{";
    bool first = true;
    auto key = [&](std::string_view k) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        append_json_string(out, k);
        out += ": ";
    };
    auto text = [&](std::string_view k, const std::optional<std::string>& v) {
        key(k);
        if (v) append_json_string(out, *v);
        else out += "null";
    };
    text("host", s.host);
    key("port");
    out += s.port ? std::to_string(*s.port) : "null";
    text("api_key", s.api_key);
    text("protocol", s.protocol);
    text("remote", s.remote);
    text("quic_url", s.quic_url);
    out += "\n}";
    return out;
}

SavedSettings load_settings_from(const std::filesystem::path& path) {
    auto text = read_small_file(path, kMaxSettingsBytes);
    // Every failure, whether reading or parsing, gives the all-absent value; no error reaches the
    // caller.
    if (!text) return {};
    return parse_settings(*text).value_or(SavedSettings{});
}

SavedSettings load_settings() {
    auto path = settings_path();
    if (!path) return {};
    return load_settings_from(*path);
}

Result<void> save_settings_to(const std::filesystem::path& path, const SavedSettings& settings) {
    std::filesystem::path dir = path.parent_path();
    // A bare file name has an empty parent, and no folder is created for it. create_directories
    // reports no error for a folder that already exists.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return folder_error(dir, ec);
    }
    return replace_private_file(path, compose_settings(settings));
}

Result<void> save_settings(const SavedSettings& settings) {
    auto path = settings_path();
    // A default-constructed Result<void> is a success.
    if (!path) return {};
    return save_settings_to(*path, settings);
}

void apply_saved_settings(const SavedSettings& s, Args& args) {
    if (s.host) args.host = *s.host;
    if (s.port) args.port = *s.port;
    if (s.api_key) args.api_key = *s.api_key;
    if (s.protocol) {
        args.protocol = *s.protocol;
        // An absent protocol leaves direct as it was. Any present protocol other than "direct"
        // clears it.
        args.direct = (*s.protocol == "direct");
    }
    if (s.remote) args.remote = *s.remote;
    if (s.quic_url) args.quic_url = *s.quic_url;
    // This runs on the final values, so a key in a URL that came from elsewhere and was not
    // overridden is registered too.
    log::remember_url_keys(args.remote);
    log::remember_url_keys(args.quic_url);
}

}  // namespace kestrune::config
