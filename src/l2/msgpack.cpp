/*
 * Reads MessagePack one head at a time and builds the error texts both envelope readers return. A
 * Cursor moves over the payload, and every read goes through take, which checks the bytes left
 * before moving. head decodes one marker into a Head: scalars are complete, string, binary and
 * extension bodies become spans into the payload, and maps and arrays carry only their declared
 * count, so the caller reads their elements next from the same Cursor. skip_value steps over one
 * whole value, however deep, on a fixed stack. describe, marker_name and the *_error builders turn
 * a Head or marker into the fixed error wording.
 */
#include "l2/msgpack.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/printable.hpp"
#include "core/text_cap.hpp"

namespace kestrune::l2::mp {

namespace {
// Kept out of line so the reading paths stay small enough to inline.
[[gnu::cold, gnu::noinline]] bool data_fail(DecodeError& err) {
    err = data_read_error();
    return false;
}
}  // namespace

[[gnu::always_inline]] inline bool Cursor::take(std::size_t n, const std::uint8_t*& out, DecodeError& err) noexcept {
    // The test subtracts instead of forming p_ + n, so a huge n from a declared length never makes
    // a pointer past end_; on failure the cursor does not move.
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]]
        return data_fail(err);
    out = p_;
    p_ += n;
    return true;
}

[[gnu::always_inline]] inline bool Cursor::uint_be(std::size_t n, std::uint64_t& out, DecodeError& err) noexcept {
    const std::uint8_t* b = nullptr;
    if (!take(n, b, err)) return false;
    std::uint64_t v = 0;
    // Big-endian: the bytes 0x01 0x02 give (0x01 << 8) | 0x02 = 258. Every caller passes n of 1,
    // 2, 4 or 8, so the result always fits.
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | b[k];
    out = v;
    return true;
}

[[gnu::always_inline]] inline bool Cursor::body(Head& out, std::size_t n, DecodeError& err) noexcept {
    const std::uint8_t* b = nullptr;
    if (!take(n, b, err)) return false;
    // The span points into the payload itself, so a Head's bytes are valid only while the payload
    // is.
    out.bytes = std::span<const std::uint8_t>(b, n);
    return true;
}

bool Cursor::head(Head& out, DecodeError& err) noexcept {
    if (p_ == end_) [[unlikely]] {
        err = marker_read_error();
        return false;
    }
    const std::uint8_t m = *p_++;
    // Reset first so nothing from the Head's previous use (count, bytes, ext_type) survives into a
    // head of another kind.
    out = Head{};
    out.marker = m;
    if (m <= 0x7f) {
        out.kind = Kind::UInt;
        out.u = m;
        return true;
    }
    if (m >= 0xe0) {
        out.kind = Kind::Int;
        out.i = static_cast<std::int8_t>(m);
        return true;
    }
    if (m <= 0x8f) {
        out.kind = Kind::Map;
        out.count = m & 0x0fu;
        return true;
    }
    if (m <= 0x9f) {
        out.kind = Kind::Array;
        out.count = m & 0x0fu;
        return true;
    }
    if (m <= 0xbf) {
        out.kind = Kind::Str;
        // A fixstr holds its length in the low five bits, 0 to 31 bytes.
        return body(out, m & 0x1fu, err);
    }
    std::uint64_t v = 0;
    switch (m) {
        case 0xc0: out.kind = Kind::Nil; return true;
        case 0xc1: err = marker_error(m); return false;
        case 0xc2:
        case 0xc3:
            out.kind = Kind::Bool;
            out.boolean = m == 0xc3;
            return true;
        case 0xc4:
        case 0xc5:
        case 0xc6:
            out.kind = Kind::Bin;
            // Markers 0xc4, 0xc5 and 0xc6 give a length field of 1, 2 and 4 bytes, from 1 << (m -
            // 0xc4).
            return uint_be(std::size_t{1} << (m - 0xc4), v, err) && body(out, static_cast<std::size_t>(v), err);
        case 0xc7:
        case 0xc8:
        case 0xc9: {
            out.kind = Kind::Ext;
            std::uint64_t type = 0;
            // The order is length, then one type byte, then the body; the comma expression sets
            // ext_type only once the type byte has been read.
            return uint_be(std::size_t{1} << (m - 0xc7), v, err) && uint_be(1, type, err) &&
                   (out.ext_type = static_cast<std::int8_t>(type), body(out, static_cast<std::size_t>(v), err));
        }
        case 0xca:
            if (!uint_be(4, v, err)) return false;
            out.kind = Kind::Float32;
            // Widened to double for storage; describe narrows it back to float so the digits shown
            // are the float's own.
            out.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
            return true;
        case 0xcb:
            if (!uint_be(8, v, err)) return false;
            out.kind = Kind::Float64;
            out.f = std::bit_cast<double>(v);
            return true;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf:
            if (!uint_be(std::size_t{1} << (m - 0xcc), v, err)) return false;
            out.kind = Kind::UInt;
            out.u = v;
            return true;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: {
            const std::size_t n = std::size_t{1} << (m - 0xd0);
            if (!uint_be(n, v, err)) return false;
            out.kind = Kind::Int;
            // Sign-extend from the written width; unsigned-to-signed conversion is modular in C++20.
            const unsigned shift = static_cast<unsigned>(64 - 8 * n);
            // Example: int 8 with byte 0xff has n = 1 and shift = 56; 0xff << 56 read as int64 is
            // negative, and the arithmetic shift right by 56 gives -1.
            out.i = static_cast<std::int64_t>(v << shift) >> shift;
            return true;
        }
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: {
            out.kind = Kind::Ext;
            std::uint64_t type = 0;
            if (!uint_be(1, type, err)) return false;
            out.ext_type = static_cast<std::int8_t>(type);
            // fixext 1 to fixext 16 have fixed bodies of 1, 2, 4, 8 and 16 bytes, from 1 << (m -
            // 0xd4).
            return body(out, std::size_t{1} << (m - 0xd4), err);
        }
        case 0xd9:
        case 0xda:
        case 0xdb:
            out.kind = Kind::Str;
            return uint_be(std::size_t{1} << (m - 0xd9), v, err) && body(out, static_cast<std::size_t>(v), err);
        case 0xdc:
        case 0xdd:
            if (!uint_be(m == 0xdc ? 2 : 4, v, err)) return false;
            out.kind = Kind::Array;
            // The declared count is not checked against the bytes left; a count too large only
            // fails later, when a read runs out of payload.
            out.count = v;
            return true;
        case 0xde:
        case 0xdf:
            if (!uint_be(m == 0xde ? 2 : 4, v, err)) return false;
            out.kind = Kind::Map;
            out.count = v;
            return true;
        default: break;
    }
    err = marker_error(m);  // unreachable: every byte is covered above
    return false;
}

bool skip_value(Cursor& c, unsigned parent_level, DecodeError& err, Head* first) noexcept {
    Head local;
    Head& h0 = first != nullptr ? *first : local;
    // When first is given, the caller gets the value's head, which for a scalar is the entire
    // value.
    if (!c.head(h0, err)) return false;
    if (!is_container(h0)) return true;
    // A container's own contents sit one level below parent_level, so a container whose parent is
    // already at kDepthBudget - 2 is refused before anything inside it is read.
    if (parent_level + 1 >= kDepthBudget) {
        err = depth_error();
        return false;
    }
    // An extension passes the container check and so counts for depth, but its body was already
    // taken with its head, so there is nothing left to skip.
    if (h0.kind == Kind::Ext || h0.count == 0) return true;
    // Values still to read in each open container (a map counts keys and values).
    std::array<std::uint64_t, kDepthBudget> open;
    // A map counts keys and values: a map of 3 pairs leaves 6 values to read. Counts are at most
    // 2^32 - 1, so doubling never overflows.
    open[0] = h0.kind == Kind::Map ? h0.count * 2 : h0.count;
    std::size_t top = 1;
    Head h;
    for (;;) {
        if (!c.head(h, err)) return false;
        if (is_container(h)) {
            // Nesting is tracked by top, the number of open containers, so memory stays fixed
            // however large the declared counts are.
            if (parent_level + top + 1 >= kDepthBudget) {
                err = depth_error();
                return false;
            }
            if (h.kind != Kind::Ext && h.count > 0) {
                open[top++] = h.kind == Kind::Map ? h.count * 2 : h.count;
                continue;
            }
        }
        // A value is complete: close every container it was the last value of.
        for (;;) {
            // Example [[1]]: open[0] = 1; the inner array pushes open[1] = 1 and top = 2; reading
            // 1 brings open[1] to 0, top drops to 1, open[0] drops to 0, top reaches 0, and the
            // skip is done.
            if (--open[top - 1] != 0) break;
            if (--top == 0) return true;
        }
    }
}

namespace {

// Shortest round-trip digits written out without an exponent (1e21 is "1000000000000000000000.0").
// chars_format::fixed would print the exact binary expansion of large values instead.
template <class F>
std::string plain_float(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::array<char, 64> buf;
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    // If to_chars fails the view is empty, so no 'e' is found and the text falls back to "0.0".
    const std::string_view sci(buf.data(), r.ec == std::errc{} ? static_cast<std::size_t>(r.ptr - buf.data()) : 0);
    const std::size_t e_pos = sci.find('e');
    if (e_pos == std::string_view::npos) return "0.0";
    std::string out;
    std::size_t k = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        k = 1;
    }
    std::string digits;
    for (; k < e_pos; ++k) {
        if (sci[k] != '.') digits.push_back(sci[k]);
    }
    int exp = 0;
    // The exponent is read after its sign character, skipping a '+' because from_chars does not
    // accept one; "1.25e+01" gives exp = 1.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    // Example 12.5: digits "125", exp 1, int_len 2, giving "12.5". Example 1e21: digits "1" padded
    // with 21 zeros, then ".0".
    if (exp >= 0) {
        const auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out.push_back('.');
            out.append(digits, int_len);
        }
    } else {
        // Example 1.5e-3: digits "15", exp -3, giving "0." + "00" + "15" = "0.0015".
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace

std::string describe(const Head& h) {
    switch (h.kind) {
        case Kind::Nil: return "nil";
        case Kind::Bool: return h.boolean ? "boolean true" : "boolean false";
        case Kind::UInt: return "integer " + std::to_string(h.u);
        case Kind::Int: return "integer " + std::to_string(h.i);
        case Kind::Float32: return "float " + plain_float(static_cast<float>(h.f));
        case Kind::Float64: return "float " + plain_float(h.f);
        case Kind::Str:
            // A str marker whose bytes are not valid UTF-8 is described as binary data, the same
            // as a bin value.
            if (valid_utf8(h.bytes)) {
                // Outside text ends up in log lines: control characters are written as escapes, and a
                // long text is cut first, so the error text never grows with it.
                std::string s = "text \"";
                const std::string_view text(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
                std::string cut;
                std::string_view shown = text;
                // cut owns the shortened text, so shown stays valid until append_printable has
                // copied it.
                if (text.size() > kCapMessage) shown = cut = capped_text(text, kCapMessage);
                append_printable(s, shown, true);
                s.push_back('"');
                return s;
            }
            return "binary data";
        case Kind::Bin: return "binary data";
        case Kind::Array: return "an array";
        case Kind::Map: return "a map";
        case Kind::Ext: return "an extension value";
    }
    return "a value";
}

std::string marker_name(std::uint8_t m) {
    if (m <= 0x7f) return "positive fixint";
    if (m >= 0xe0) return "negative fixint";
    if (m <= 0x8f) return "fixmap(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0x9f) return "fixarray(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0xbf) return "fixstr(" + std::to_string(m & 0x1f) + ")";
    // Every marker below 0xc0 or from 0xe0 up has already returned, so m - 0xc0 indexes one of the
    // 32 names for 0xc0 to 0xdf.
    static constexpr std::array<const char*, 32> kNames = {
        "nil",       "reserved", "false",    "true",     "bin 8",    "bin 16",   "bin 32",   "ext 8",
        "ext 16",    "ext 32",   "float 32", "float 64", "uint 8",   "uint 16",  "uint 32",  "uint 64",
        "int 8",     "int 16",   "int 32",   "int 64",   "fixext 1", "fixext 2", "fixext 4", "fixext 8",
        "fixext 16", "str 8",    "str 16",   "str 32",   "array 16", "array 32", "map 16",   "map 32"};
    return kNames[m - 0xc0];
}

DecodeError marker_read_error() { return {"IO error while reading marker: unexpected end of payload"}; }
DecodeError data_read_error() { return {"IO error while reading data: unexpected end of payload"}; }
DecodeError marker_error(std::uint8_t marker) { return {"wrong msgpack marker " + marker_name(marker)}; }
DecodeError depth_error() { return {"depth limit exceeded"}; }

DecodeError invalid_type(const Head& h, std::string_view expected) {
    std::string t = "invalid type: " + describe(h) + ", expected ";
    t += expected;
    return {std::move(t)};
}

DecodeError invalid_value(const Head& h, std::string_view expected) {
    std::string t = "invalid value: " + describe(h) + ", expected ";
    t += expected;
    return {std::move(t)};
}

DecodeError missing_field(std::string_view name) {
    std::string t = "missing field `";
    t += name;
    t += '`';
    return {std::move(t)};
}

DecodeError duplicate_field(std::string_view name) {
    std::string t = "duplicate field `";
    t += name;
    t += '`';
    return {std::move(t)};
}

DecodeError invalid_length(std::uint64_t n, std::string_view expected) {
    std::string t = "invalid length " + std::to_string(n) + ", expected ";
    t += expected;
    return {std::move(t)};
}

DecodeError invalid_utf8(const Utf8Fault& fault) {
    std::string t = "string found to be invalid utf8: ";
    // A length of zero marks a sequence cut off by the end of the text rather than one with a bad
    // byte.
    if (fault.length == 0) {
        t += "incomplete sequence at position " + std::to_string(fault.position);
    } else {
        t += "invalid sequence of " + std::to_string(fault.length) + " byte" + (fault.length == 1 ? "" : "s") +
             " at position " + std::to_string(fault.position);
    }
    return {std::move(t)};
}

}  // namespace kestrune::l2::mp
