#include "ibkr_client/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kestrune::ibkr_client {

// A field holding a NUL is still appended so that chaining goes on; the flag alone makes finish()
// refuse the whole payload.
PayloadBuilder& PayloadBuilder::add(std::string_view field) {
    if (field.find('\0') != std::string_view::npos) bad_ = true;
    payload_.append(field);
    payload_.push_back('\0');
    return *this;
}

PayloadBuilder& PayloadBuilder::add(std::int64_t value) { return add(std::string_view(fmt::format("{}", value))); }

PayloadBuilder& PayloadBuilder::add_double(double value) {
    // This also catches -0.0, so a negative zero goes out as "0" rather than "-0".
    if (value == 0.0) return add(std::string_view("0"));
    return add(std::string_view(fmt::format("{}", value)));
}

// Rvalue-qualified, so it is called as std::move(builder).finish(), and the payload is moved out
// of the spent builder.
Result<std::string> PayloadBuilder::finish() && {
    if (bad_) return Error("a request field holds a NUL byte");
    return std::move(payload_);
}

std::string frame(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    // The most significant byte comes first: a payload of 300 bytes gets the header 00 00 01 2C.
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(payload);
    return out;
}

std::string handshake_prefix() {
    // The length is given explicitly and the NUL is pushed separately, because building from the
    // literal "API\0" would stop at the NUL.
    std::string out("API", 3);
    out.push_back('\0');
    // With the current constants, the framed text is "v100..176".
    out += frame(fmt::format("v{}..{}", kMinServerVersion, kMaxServerVersion));
    return out;
}

void FrameDecoder::feed(std::string_view bytes) {
    // Drop what was consumed before growing, so the buffer stays as small as one pending frame.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 0 && (start_ >= buffer_.size() / 2 || start_ > 65536)) {
        // Erasing only once the consumed part is at least half the buffer, or over 64 KiB, bounds
        // the copying. For example, with 100 bytes held and 30 consumed nothing moves, but with 60
        // consumed the 40 pending bytes move to the front.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    // Erasing and appending can move the bytes, which is why views returned by next() end at the
    // next feed().
    buffer_.append(bytes);
}

Result<std::optional<std::string_view>> FrameDecoder::next() {
    // Even the length header is incomplete here, so this means "wait for more bytes", not an
    // error.
    if (buffered() < 4) return std::optional<std::string_view>();
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::uint32_t n =
        (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    // No number in the text: a connect error is searched for an id-in-use code by the caller.
    if (n > kMaxFrameLength) return Error("TWS declared a message longer than the length limit");
    // This check comes before start_ moves, so an incomplete frame leaves the decoder unchanged
    // and next() can simply be retried after feed().
    if (buffered() - 4 < n) return std::optional<std::string_view>();
    const std::string_view payload(buffer_.data() + start_ + 4, n);
    start_ += 4 + static_cast<std::size_t>(n);
    return std::optional<std::string_view>(payload);
}

// After a failure every take gives nothing, so later reads yield zeros and error() still names the
// first fault. Bytes after the last NUL are never returned as a field.
std::optional<std::string_view> FieldReader::take() {
    if (!ok()) return std::nullopt;
    const std::size_t nul = rest_.find('\0');
    if (nul == std::string_view::npos) {
        fail(fmt::format("message too short: field {} missing", pos_));
        return std::nullopt;
    }
    const std::string_view field = rest_.substr(0, nul);
    rest_.remove_prefix(nul + 1);
    ++pos_;
    return field;
}

void FieldReader::fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
}

std::string_view FieldReader::str() { return take().value_or(std::string_view()); }

std::int32_t FieldReader::i32() {
    // pos_ is captured before take() advances it, so the message names this field's index, counted
    // from 0.
    const std::size_t at = pos_;
    auto f = take();
    if (!f) return 0;
    // An empty field reads as 0 without failing the reader.
    if (f->empty()) return 0;
    auto v = parse_i64(*f);
    // "3000000000" parses as a 64-bit value but is above INT32_MAX, so it fails here.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) {
        fail(fmt::format("field {} is not a 32-bit integer", at));
        return 0;
    }
    return static_cast<std::int32_t>(*v);
}

std::int64_t FieldReader::i64() {
    const std::size_t at = pos_;
    auto f = take();
    if (!f) return 0;
    if (f->empty()) return 0;
    auto v = parse_i64(*f);
    if (!v) {
        fail(fmt::format("field {} is not an integer", at));
        return 0;
    }
    return *v;
}

double FieldReader::f64() {
    const std::size_t at = pos_;
    auto f = take();
    if (!f) return 0.0;
    if (f->empty()) return 0.0;
    auto v = parse_f64(*f);
    if (!v) {
        fail(fmt::format("field {} is not a number", at));
        return 0.0;
    }
    return *v;
}

std::optional<double> FieldReader::opt_f64() {
    const std::size_t at = pos_;
    auto f = take();
    if (!f || f->empty()) return std::nullopt;
    auto v = parse_f64(*f);
    if (!v) {
        fail(fmt::format("field {} is not a number", at));
        return std::nullopt;
    }
    // TWS uses the largest double as its "unset" value; fabs catches both signs.
    if (!std::isfinite(*v) || std::fabs(*v) == std::numeric_limits<double>::max()) return std::nullopt;
    return v;
}

std::optional<double> FieldReader::decimal() {
    const std::size_t at = pos_;
    auto f = take();
    if (!f || f->empty()) return std::nullopt;
    std::string without_separators;
    std::string_view digits = *f;
    // "1,234.5" is read as "1234.5"; the copy is made only when a comma is present, so other texts
    // are read in place.
    if (digits.find(',') != std::string_view::npos) {
        without_separators = digits;
        std::erase(without_separators, ',');
        digits = without_separators;
    }
    // The comparison comes after separators are dropped, so "2,147,483,647" also counts as unset.
    if (digits == "9223372036854775807" || digits == "-9223372036854775808" || digits == "2147483647")
        return std::nullopt;
    auto v = parse_f64(digits);
    if (!v) {
        fail(fmt::format("field {} is not a decimal", at));
        return std::nullopt;
    }
    if (!std::isfinite(*v) || std::fabs(*v) == std::numeric_limits<double>::max()) return std::nullopt;
    return v;
}

void FieldReader::skip(std::size_t n) {
    // This stops at the first missing field; take() has already recorded the failure.
    for (std::size_t i = 0; i < n; ++i)
        if (!take()) return;
}

namespace {

// For a decimal text whose value lies outside the doubles: true when it lies above them, false when
// below. The sign of the exponent alone does not say ("1000...0e-5", "0.000...01"): this takes the
// decimal exponent of the first significant digit plus the exponent part.
bool beyond_largest(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::int64_t int_digits = 0;  // integer digits from the first non-zero one
    std::int64_t frac_zeros = 0;  // zeros after the point before the first non-zero digit
    bool point = false;
    bool found = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (c == '.') {
            point = true;
        } else if (!point) {
            // Leading zeros of the integer part are not counted.
            if (int_digits > 0 || c != '0') ++int_digits;
        } else if (int_digits == 0 && !found) {
            if (c == '0') ++frac_zeros;
            else found = true;
        }
    }
    // The decimal order of the first significant digit: "123.4" gives 2 and "0.001" gives -3. So
    // "0.00012e-400" gives -4 - 400, which is below, while "123e400" gives 402, which is above.
    const std::int64_t order = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    std::int64_t exponent = 0;
    bool exponent_negative = false;
    if (i < text.size()) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
        // The clamp keeps a very long exponent from overflowing the 64-bit sum.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    return order + (exponent_negative ? -exponent : exponent) > 0;
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::int64_t v = 0;
    const char* end = text.data() + text.size();
    // from_chars takes a leading '-' but not '+' or spaces, so "+5" and " 5" give nothing.
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

std::optional<double> parse_f64(std::string_view text) {
    double v = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
    // An empty text has to be refused explicitly, since ptr == end holds for it.
    if (ptr != end || text.empty()) return std::nullopt;
    // Out of range still yields the nearest representable: TWS's own maximum is a sentinel, not an error.
    // from_chars leaves v unchanged then, so the side is worked out from the text.
    if (ec == std::errc::result_out_of_range) {
        const bool negative = text.front() == '-';
        // "1e400" gives +infinity and "-1e-400" gives -0.0.
        if (beyond_largest(text)) return negative ? -HUGE_VAL : HUGE_VAL;
        return negative ? -0.0 : 0.0;
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a \uXXXX escape at text[i], or -1 when there is none.
long escape_at(std::string_view text, std::size_t i) {
    // Six characters are needed: the backslash, 'u' and four hex digits.
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex_value(text[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

}  // namespace

std::string decode_unicode_escapes(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const long unit = escape_at(text, i);
        // A backslash that starts no valid escape is copied byte by byte like any other character.
        if (unit < 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        i += 6;
        auto cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const long low = escape_at(text, i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                i += 6;
            } else {
                // i is not advanced here, so whatever follows the lone high surrogate is decoded
                // normally.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace kestrune::ibkr_client
