#pragma once
// The value readers of the one-pass envelope reader (decode.cpp): a cursor over the payload, each
// field type read straight from its MessagePack forms, keys, and the fields a key names. They only
// tell whether a value reads; which fault it was is for the exact reader to say.
//
// Every reader is inlined into the loop that calls it, and the few out-of-line ones take the cursor
// by value: a cursor whose address escapes is reloaded after every store into a record, which makes
// the reading of a message a chain of memory round trips.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/text_cap.hpp"
#include "core/utf8.hpp"
#include "l2/messages.hpp"
#include "l2/msgpack.hpp"

namespace kestrune::l2::values {

// The bytes still to read; every read checks them and moves past what it took.
struct Unread {
    const std::uint8_t* p;
    const std::uint8_t* end;

    [[gnu::always_inline]] bool byte(std::uint8_t& m) noexcept {
        if (p == end) [[unlikely]]
            return false;
        m = *p++;
        return true;
    }
    [[gnu::always_inline]] bool take(std::size_t n, const std::uint8_t*& out) noexcept {
        if (static_cast<std::size_t>(end - p) < n) [[unlikely]]
            return false;
        out = p;
        p += n;
        return true;
    }
    // An N-byte big-endian number.
    template <std::size_t N>
    [[gnu::always_inline]] bool be(std::uint64_t& out) noexcept {
        const std::uint8_t* b = nullptr;
        if (!take(N, b)) return false;
        if constexpr (N == 1) {
            out = b[0];
        } else {
            using U =
                std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>;
            U v;
            std::memcpy(&v, b, N);
            if constexpr (std::endian::native == std::endian::little) {
                if constexpr (N == 2) v = __builtin_bswap16(v);
                if constexpr (N == 4) v = __builtin_bswap32(v);
                if constexpr (N == 8) v = __builtin_bswap64(v);
            }
            out = v;
        }
        return true;
    }
};

// Names are a few bytes long: two overlapping word loads beat a call to memcmp.
template <class U>
inline U load(const char* p) noexcept {
    U v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8 && n <= 16) {
        return load<std::uint64_t>(x) == load<std::uint64_t>(y) &&
               load<std::uint64_t>(x + n - 8) == load<std::uint64_t>(y + n - 8);
    }
    if (n >= 4 && n < 8) {
        return load<std::uint32_t>(x) == load<std::uint32_t>(y) &&
               load<std::uint32_t>(x + n - 4) == load<std::uint32_t>(y + n - 4);
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (x[k] != y[k]) return false;
    }
    return true;
}

// A number as written: an unsigned or a signed integer form (`u` holds the two's complement of a
// signed one), or a float.
struct Num {
    enum class Form : std::uint8_t { UInt, Int, Float } form;
    std::uint64_t u;
    double f;

    std::int64_t i() const noexcept { return static_cast<std::int64_t>(u); }
};

// One switch over the markers, inline where it is used, as the relay writes a number per field.
[[gnu::always_inline]] inline bool number(Unread& in, Num& n) noexcept {
    std::uint8_t m = 0;
    if (!in.byte(m)) return false;
    n.form = Num::Form::UInt;
    if (m <= 0x7f) {
        n.u = m;
        return true;
    }
    if (m >= 0xe0) {
        n.form = Num::Form::Int;
        n.u = static_cast<std::uint64_t>(static_cast<std::int8_t>(m));
        return true;
    }
    std::uint64_t v = 0;
    switch (m) {
        case 0xca:
            n.form = Num::Form::Float;
            if (!in.be<4>(v)) return false;
            n.f = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
            return true;
        case 0xcb:
            n.form = Num::Form::Float;
            if (!in.be<8>(v)) return false;
            n.f = std::bit_cast<double>(v);
            return true;
        case 0xcc: return in.be<1>(n.u);
        case 0xcd: return in.be<2>(n.u);
        case 0xce: return in.be<4>(n.u);
        case 0xcf: return in.be<8>(n.u);
        default: break;
    }
    // The int forms, sign-extended from their width (the conversions are modular in C++20).
    n.form = Num::Form::Int;
    switch (m) {
        case 0xd0:
            if (!in.be<1>(v)) return false;
            n.u = static_cast<std::uint64_t>(static_cast<std::int8_t>(v));
            return true;
        case 0xd1:
            if (!in.be<2>(v)) return false;
            n.u = static_cast<std::uint64_t>(static_cast<std::int16_t>(v));
            return true;
        case 0xd2:
            if (!in.be<4>(v)) return false;
            n.u = static_cast<std::uint64_t>(static_cast<std::int32_t>(v));
            return true;
        case 0xd3: return in.be<8>(n.u);
        default: return false;
    }
}

[[gnu::always_inline]] inline bool float64(Unread& in, double& out) noexcept {
    Num n;
    if (!number(in, n)) return false;
    switch (n.form) {
        case Num::Form::Float: out = n.f; break;
        case Num::Form::UInt: out = static_cast<double>(n.u); break;
        case Num::Form::Int: out = static_cast<double>(n.i()); break;
    }
    return true;
}

[[gnu::always_inline]] inline bool int64(Unread& in, std::int64_t& out) noexcept {
    Num n;
    if (!number(in, n) || n.form == Num::Form::Float) return false;
    if (n.form == Num::Form::UInt && n.u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = n.i();
    return true;
}

[[gnu::always_inline]] inline bool int32(Unread& in, std::int32_t& out) noexcept {
    std::int64_t v = 0;
    if (!int64(in, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// "seq": every integer form of a value 0 or more.
[[gnu::always_inline]] inline bool uint64(Unread& in, std::uint64_t& out) noexcept {
    Num n;
    if (!number(in, n) || n.form == Num::Form::Float || (n.form == Num::Form::Int && n.i() < 0)) return false;
    out = n.u;
    return true;
}

// The body of a str 8..32 or bin 8..32 whose marker m stood before p; its data is null when the
// payload does not hold it.
[[gnu::noinline]] inline std::string_view text_rest(const std::uint8_t* p, const std::uint8_t* end,
                                                    std::uint8_t m) noexcept {
    Unread in{p, end};
    std::uint64_t n = 0;
    bool ok = false;
    switch (m) {
        case 0xc4:
        case 0xd9: ok = in.be<1>(n); break;
        case 0xc5:
        case 0xda: ok = in.be<2>(n); break;
        case 0xc6:
        case 0xdb: ok = in.be<4>(n); break;
        default: return {};
    }
    const std::uint8_t* b = nullptr;
    if (!ok || !in.take(static_cast<std::size_t>(n), b)) return {};
    return {reinterpret_cast<const char*>(b), static_cast<std::size_t>(n)};
}

// The body of a str or a bin; a fixstr is read inline.
[[gnu::always_inline]] inline bool text_bytes(Unread& in, std::string_view& out) noexcept {
    std::uint8_t m = 0;
    if (!in.byte(m)) return false;
    if ((m & 0xe0) != 0xa0) [[unlikely]] {
        out = text_rest(in.p, in.end, m);
        if (out.data() == nullptr) return false;
        in.p = reinterpret_cast<const std::uint8_t*>(out.data() + out.size());
        return true;
    }
    const std::size_t n = m & 0x1fu;
    const std::uint8_t* b = nullptr;
    if (!in.take(n, b)) return false;
    out = std::string_view(reinterpret_cast<const char*>(b), n);
    return true;
}

[[gnu::cold, gnu::noinline]] inline void assign_cut(std::string& out, std::string_view text, std::size_t cap) {
    out = capped_text(text, cap);
}

// A text field: valid UTF-8, cut at a character boundary past kCap.
template <std::size_t kCap>
[[gnu::always_inline]] inline bool text(Unread& in, std::string& out) {
    std::string_view t;
    if (!text_bytes(in, t) || !valid_utf8(t)) return false;
    if (t.size() <= kCap) [[likely]] {
        out.assign(t);
    } else {
        assign_cut(out, t, kCap);
    }
    return true;
}

// Past one value of any kind, checked whole; null when it does not read.
[[gnu::noinline]] inline const std::uint8_t* skip_from(const std::uint8_t* p, const std::uint8_t* end,
                                                       unsigned parent_level) {
    mp::Cursor c(std::span<const std::uint8_t>(p, end));
    DecodeError unused;
    return mp::skip_value(c, parent_level, unused) ? c.position() : nullptr;
}

[[gnu::always_inline]] inline bool skip(Unread& in, unsigned parent_level) {
    const std::uint8_t* next = skip_from(in.p, in.end, parent_level);
    if (next == nullptr) return false;
    in.p = next;
    return true;
}

[[gnu::always_inline]] inline bool count_of(Unread& in, std::uint8_t fix, std::uint8_t m16, std::uint64_t& n) noexcept {
    std::uint8_t m = 0;
    if (!in.byte(m)) return false;
    if ((m & 0xf0) == fix) {
        n = m & 0x0fu;
        return true;
    }
    if (m == m16) return in.be<2>(n);
    if (m == m16 + 1) return in.be<4>(n);
    return false;
}
[[gnu::always_inline]] inline bool map_count(Unread& in, std::uint64_t& n) noexcept {
    return count_of(in, 0x80, 0xde, n);
}
[[gnu::always_inline]] inline bool array_count(Unread& in, std::uint64_t& n) noexcept {
    return count_of(in, 0x90, 0xdc, n);
}

// A key: a str or bin name, or an index written as positive fixint, uint 8 or uint 64. Every other
// key form fails wherever it stands, so it fails here.
struct Key {
    std::string_view name;
    std::uint64_t index;
    bool named;

    bool is(std::string_view s) const noexcept { return named && same(name, s); }
};

[[gnu::always_inline]] inline bool key(Unread& in, Key& k) noexcept {
    if (in.p == in.end) return false;
    const std::uint8_t m = *in.p;
    k.named = false;
    if (m <= 0x7f) {
        k.index = m;
        ++in.p;
        return true;
    }
    if (m == 0xcc || m == 0xcf) {
        ++in.p;
        return m == 0xcc ? in.be<1>(k.index) : in.be<8>(k.index);
    }
    k.named = true;
    return text_bytes(in, k.name);
}

// The index of the field a key names, or -1 when it names none of these. The relay writes the fields
// in their order, so the one after the last is tried first.
template <std::size_t N>
[[gnu::always_inline]] inline int field_index(const Key& k, const std::array<std::string_view, N>& names,
                                              int& next) noexcept {
    int idx = -1;
    if (!k.named) {
        if (k.index < N) idx = static_cast<int>(k.index);
    } else if (static_cast<std::size_t>(next) < N && same(k.name, names[static_cast<std::size_t>(next)])) {
        idx = next;
    } else {
        for (std::size_t f = 0; f < N; ++f) {
            if (same(k.name, names[f])) {
                idx = static_cast<int>(f);
                break;
            }
        }
    }
    next = idx + 1;
    return idx;
}

// Marks field `idx` seen in `seen`; false when it was seen already, as a field may be given once.
[[gnu::always_inline]] inline bool mark_seen_once(unsigned& seen, int idx) noexcept {
    const unsigned bit = 1u << idx;
    if (seen & bit) return false;
    seen |= bit;
    return true;
}

}  // namespace kestrune::l2::values
