/*
 * Accumulates a MessagePack byte sequence in one vector. Each public method appends a marker and
 * its payload through put, be and text, then returns the builder so that calls chain. Container
 * methods write only a header, and the caller appends that many elements or key and value pairs
 * afterwards. Nothing checks that those elements follow, which lets tests build short or
 * mismatched input. raw copies single bytes, spans or another builder's bytes, which is how the
 * fixtures nest values they encoded separately.
 */
#pragma once
// Writes each MessagePack form explicitly, so a test states the exact width of every number, length and
// count (the reader treats uint 8 and uint 16 differently, for instance).
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune::l2::testing {

class Mp {
public:
    // Integers, one method per form.
    Mp& fixint(std::uint8_t v) { return put(v & 0x7f); }
    // The cast writes the two's-complement byte, so -32 gives 0xe0 and -1 gives 0xff; a value
    // outside the range lands on a byte of some other form.
    Mp& negfixint(std::int8_t v) { return put(static_cast<std::uint8_t>(v)); }  // -32..-1
    // Each sized form writes its marker and then exactly its width in bytes whatever the value, so
    // u64(3) takes nine bytes where fixint(3) takes one.
    Mp& u8(std::uint8_t v) { return put(0xcc).be(v, 1); }
    Mp& u16(std::uint16_t v) { return put(0xcd).be(v, 2); }
    Mp& u32(std::uint32_t v) { return put(0xce).be(v, 4); }
    Mp& u64(std::uint64_t v) { return put(0xcf).be(v, 8); }
    // Signed values are cast to the unsigned type of the same width first, so be sees the
    // two's-complement bits: i8(-128) writes 0xd0 0x80.
    Mp& i8(std::int8_t v) { return put(0xd0).be(static_cast<std::uint8_t>(v), 1); }
    Mp& i16(std::int16_t v) { return put(0xd1).be(static_cast<std::uint16_t>(v), 2); }
    Mp& i32(std::int32_t v) { return put(0xd2).be(static_cast<std::uint32_t>(v), 4); }
    Mp& i64(std::int64_t v) { return put(0xd3).be(static_cast<std::uint64_t>(v), 8); }

    // bit_cast keeps the IEEE bits unchanged, so NaN, the infinities and -0.0 reach the reader
    // exactly as given.
    Mp& f32(float v) { return put(0xca).be(std::bit_cast<std::uint32_t>(v), 4); }
    Mp& f64(double v) { return put(0xcb).be(std::bit_cast<std::uint64_t>(v), 8); }
    Mp& nil() { return put(0xc0); }
    Mp& boolean(bool v) { return put(v ? 0xc3 : 0xc2); }

    // Texts and binary data; str() picks the shortest form.
    Mp& fixstr(std::string_view s) { return put(static_cast<std::uint8_t>(0xa0 | (s.size() & 0x1f))).text(s); }
    // The length goes through be, which keeps only the low width bytes: a 300-byte text under str8
    // would claim 44 bytes yet write all 300.
    Mp& str8(std::string_view s) { return put(0xd9).be(s.size(), 1).text(s); }
    Mp& str16(std::string_view s) { return put(0xda).be(s.size(), 2).text(s); }
    Mp& str32(std::string_view s) { return put(0xdb).be(s.size(), 4).text(s); }
    // Chooses by byte length: under 32 fixstr, under 256 str8, under 65536 str16, otherwise str32.
    // A 300-byte text therefore gets str16 with a two-byte length.
    Mp& str(std::string_view s) {
        if (s.size() < 32) return fixstr(s);
        if (s.size() < 256) return str8(s);
        return s.size() < 65536 ? str16(s) : str32(s);
    }
    // The bodies come in as string_view so that any byte, zero included, can be written.
    Mp& bin8(std::string_view s) { return put(0xc4).be(s.size(), 1).text(s); }
    Mp& bin16(std::string_view s) { return put(0xc5).be(s.size(), 2).text(s); }
    Mp& bin32(std::string_view s) { return put(0xc6).be(s.size(), 4).text(s); }

    // Container headers: the elements or entries follow as further calls.
    Mp& fixarray(std::uint8_t n) { return put(static_cast<std::uint8_t>(0x90 | (n & 0x0f))); }
    Mp& array16(std::uint16_t n) { return put(0xdc).be(n, 2); }
    Mp& array32(std::uint32_t n) { return put(0xdd).be(n, 4); }
    // As with fixarray, the count is masked to four bits, so fixmap(16) would write the header of
    // an empty map.
    Mp& fixmap(std::uint8_t n) { return put(static_cast<std::uint8_t>(0x80 | (n & 0x0f))); }
    Mp& map16(std::uint16_t n) { return put(0xde).be(n, 2); }
    Mp& map32(std::uint32_t n) { return put(0xdf).be(n, 4); }

    // Extension values: fixext for 1, 2, 4, 8 or 16 body bytes, ext 8/16/32 for any.
    Mp& fixext(std::int8_t type, std::string_view body) {
        // Sizes other than 1, 2, 4 and 8 all take the fixext 16 marker, and the body is still
        // written at its own length.
        const std::uint8_t m = body.size() == 1   ? 0xd4
                               : body.size() == 2 ? 0xd5
                               : body.size() == 4 ? 0xd6
                               : body.size() == 8 ? 0xd7
                                                  : 0xd8;
        // Marker, then the signed type byte, then the body, with no length field between them.
        return put(m).put(static_cast<std::uint8_t>(type)).text(body);
    }
    Mp& ext8(std::int8_t type, std::string_view body) {
        // Marker, length, type and body in that order; the length counts the body bytes only.
        return put(0xc7).be(body.size(), 1).put(static_cast<std::uint8_t>(type)).text(body);
    }
    Mp& ext16(std::int8_t type, std::string_view body) {
        return put(0xc8).be(body.size(), 2).put(static_cast<std::uint8_t>(type)).text(body);
    }
    Mp& ext32(std::int8_t type, std::string_view body) {
        return put(0xc9).be(body.size(), 4).put(static_cast<std::uint8_t>(type)).text(body);
    }

    // Writes any byte at all, including markers such as 0xc1 that no typed method emits.
    Mp& raw(std::uint8_t byte) { return put(byte); }
    Mp& raw(std::span<const std::uint8_t> b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    // Appends the other builder's bytes, so a value built elsewhere nests inside a map or array.
    Mp& raw(const Mp& other) { return raw(std::span<const std::uint8_t>(other.bytes_)); }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // The view points into bytes_, so any later append can reallocate the vector and leave it
    // dangling.
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    Mp& put(std::uint8_t b) {
        bytes_.push_back(b);
        return *this;
    }
    Mp& be(std::uint64_t v, int width) {
        // Writes the low width bytes, most significant first: be(300, 2) gives 0x01 0x2c.
        for (int k = width - 1; k >= 0; --k) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        return *this;
    }
    Mp& text(std::string_view s) {
        // Each char is copied as its byte value, so a text may hold bytes that are not valid
        // UTF-8.
        for (char c : s) bytes_.push_back(static_cast<std::uint8_t>(c));
        return *this;
    }

    std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrune::l2::testing
