#pragma once
// Framing and field reading of the TWS API socket protocol. No TWS API client is packaged for Debian,
// so the project speaks the protocol itself: this file is the byte level, messages.hpp the message
// level, client.hpp the connection. Everything here is pure and never throws on bad input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kestrune::ibkr_client {

// Server versions this client announces and supports.
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 176;

// Largest payload length a frame may declare; anything above is a broken or hostile peer.
inline constexpr std::uint32_t kMaxFrameLength = 0xFFFFFF;

// Builds one payload from fields: each field followed by one NUL. A field holding a NUL would shift
// every later field at the broker, so it is refused.
class PayloadBuilder {
public:
    PayloadBuilder& add(std::string_view field);
    PayloadBuilder& add(std::int64_t value);
    PayloadBuilder& add_bool(bool value) { return add(std::int64_t{value ? 1 : 0}); }
    // Zero as "0", anything else in the shortest form that reads back exactly.
    PayloadBuilder& add_double(double value);

    // The payload, or an error when a field held a NUL.
    Result<std::string> finish() &&;

private:
    std::string payload_;
    bool bad_ = false;
};

// A frame: 4-byte big-endian length, then the payload.
std::string frame(std::string_view payload);

// The opening bytes of a connection: "API\0" and the framed version range.
std::string handshake_prefix();

// Splits a stream of bytes into frame payloads; frames may arrive split or joined in any way.
class FrameDecoder {
public:
    void feed(std::string_view bytes);
    // The next complete payload, nothing when more bytes are needed, or an error when the declared
    // length is over kMaxFrameLength (the stream cannot be resynchronised after that). The payload is
    // a view of the decoder's buffer, valid until the next feed().
    Result<std::optional<std::string_view>> next();
    std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
};

// Whether a payload is a list of fields: every field ends with a NUL, the last one included.
inline bool has_fields(std::string_view payload) noexcept { return !payload.empty() && payload.back() == '\0'; }

// Reads the fields of one payload (see has_fields) in order, straight from its bytes. A missing or
// unreadable field makes the reader fail for good and yields a zero value; decoders read on and check
// ok() once at the end.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload) noexcept : rest_(payload) {}

    std::string_view str();
    std::int32_t i32();  // "" reads as 0
    std::int64_t i64();  // "" reads as 0
    double f64();        // "" reads as 0; exponents, inf and nan accepted
    // A double that TWS may leave unset: "", its maximum (1.7976931348623157E308) and anything not
    // finite give nothing.
    std::optional<double> opt_f64();
    // A decimal (every size from server version 163): thousands separators are dropped before reading;
    // "", the unset forms 9223372036854775807, -9223372036854775808 and 2147483647, the double maximum
    // and anything not finite give nothing.
    std::optional<double> decimal();
    bool boolean() { return i64() != 0; }
    void skip(std::size_t n = 1);

    bool ok() const noexcept { return error_.empty(); }
    const std::string& error() const noexcept { return error_; }
    // The fields taken so far.
    std::size_t position() const noexcept { return pos_; }

private:
    std::optional<std::string_view> take();
    void fail(std::string why);

    std::string_view rest_;  // the fields not yet taken
    std::size_t pos_ = 0;
    std::string error_;
};

// Whole-text number parsing with std::from_chars: nothing when any character is left over.
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<double> parse_f64(std::string_view text);

// The protocol's unset forms of numbers.
inline constexpr std::int32_t kUnsetInt = 2147483647;
inline constexpr std::int64_t kUnsetLong = 9223372036854775807;
inline constexpr std::int64_t kUnsetLongLowest = -9223372036854775807 - 1;

// TWS writes non-ASCII characters as \uXXXX from server version 153; this turns them back into UTF-8.
// Malformed escapes stay as they are; lone surrogates become U+FFFD.
std::string decode_unicode_escapes(std::string_view text);

}  // namespace kestrune::ibkr_client
