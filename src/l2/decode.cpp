// Reading one relay envelope in one pass, straight into its record: each value is read where it
// stands by its field's type, texts are copied once into their fields, and nothing is kept between
// entries but which fields were met. This reader only tells whether the payload reads; a payload it
// cannot read is read again by the exact reader (decode_exact.cpp), whose order of reading decides
// which fault the error text names.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/text_cap.hpp"
#include "core/utf8.hpp"
#include "l2/decode_detail.hpp"
#include "l2/kinds.hpp"
#include "l2/messages.hpp"
#include "l2/msgpack.hpp"

namespace kestrune::l2 {
namespace {

using namespace kinds;
using Bytes = std::span<const std::uint8_t>;

// A snapshot row sits two levels below the envelope map: the map, the list, the row.
constexpr unsigned kRowLevel = kEnvelopeLevel + 2;
// The fewest bytes a readable row takes (an array of four one-byte values), which bounds the room a
// list reserves by the bytes left rather than by the count it declares.
constexpr std::size_t kMinRowBytes = 5;

// The bytes still to read; every read checks them and moves past what it took.
struct In {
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
U load(const char* p) noexcept {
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
[[gnu::always_inline]] inline bool number(In& in, Num& n) noexcept {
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

[[gnu::always_inline]] inline bool float64(In& in, double& out) noexcept {
    Num n;
    if (!number(in, n)) return false;
    switch (n.form) {
        case Num::Form::Float: out = n.f; break;
        case Num::Form::UInt: out = static_cast<double>(n.u); break;
        case Num::Form::Int: out = static_cast<double>(n.i()); break;
    }
    return true;
}

[[gnu::always_inline]] inline bool int64(In& in, std::int64_t& out) noexcept {
    Num n;
    if (!number(in, n) || n.form == Num::Form::Float) return false;
    if (n.form == Num::Form::UInt && n.u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = n.i();
    return true;
}

[[gnu::always_inline]] inline bool int32(In& in, std::int32_t& out) noexcept {
    std::int64_t v = 0;
    if (!int64(in, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// "seq": every integer form of a value 0 or more.
[[gnu::always_inline]] inline bool uint64(In& in, std::uint64_t& out) noexcept {
    Num n;
    if (!number(in, n) || n.form == Num::Form::Float || (n.form == Num::Form::Int && n.i() < 0)) return false;
    out = n.u;
    return true;
}

// The body of a str 8..32 or bin 8..32 whose marker m stood before p; its data is null when the
// payload does not hold it. Out of line, the cursor passes by value so that callers keep theirs in a
// register (a cursor whose address escapes is reloaded after every store into a record).
[[gnu::noinline]] std::string_view text_rest(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t m) noexcept {
    In in{p, end};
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
[[gnu::always_inline]] inline bool text_bytes(In& in, std::string_view& out) noexcept {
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

[[gnu::cold, gnu::noinline]] void assign_cut(std::string& out, std::string_view text, std::size_t cap) {
    out = capped_text(text, cap);
}

// A text field: valid UTF-8, cut at a character boundary past kCap.
template <std::size_t kCap>
[[gnu::always_inline]] inline bool text(In& in, std::string& out) {
    std::string_view t;
    if (!text_bytes(in, t) || !valid_utf8(t)) return false;
    if (t.size() <= kCap) [[likely]] {
        out.assign(t);
    } else {
        assign_cut(out, t, kCap);
    }
    return true;
}

// Past one value of any kind, checked whole; null when it does not read. By value, as text_rest.
[[gnu::noinline]] const std::uint8_t* skip_from(const std::uint8_t* p, const std::uint8_t* end, unsigned parent_level) {
    mp::Cursor c(Bytes(p, end));
    DecodeError unused;
    return mp::skip_value(c, parent_level, unused) ? c.position() : nullptr;
}

[[gnu::always_inline]] inline bool skip(In& in, unsigned parent_level) {
    const std::uint8_t* next = skip_from(in.p, in.end, parent_level);
    if (next == nullptr) return false;
    in.p = next;
    return true;
}

[[gnu::always_inline]] inline bool count_of(In& in, std::uint8_t fix, std::uint8_t m16, std::uint64_t& n) noexcept {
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
[[gnu::always_inline]] inline bool map_count(In& in, std::uint64_t& n) noexcept { return count_of(in, 0x80, 0xde, n); }
[[gnu::always_inline]] inline bool array_count(In& in, std::uint64_t& n) noexcept {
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

[[gnu::always_inline]] inline bool key(In& in, Key& k) noexcept {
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

// The field a key names, or -1 when it names none of these. The relay writes the fields in their
// order, so the one after the last is tried first.
template <std::size_t N>
[[gnu::always_inline]] inline int claim(const Key& k, const std::array<std::string_view, N>& names,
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

// Marks a field met; false when it was met before.
[[gnu::always_inline]] inline bool meet(unsigned& seen, int idx) noexcept {
    const unsigned bit = 1u << idx;
    if (seen & bit) return false;
    seen |= bit;
    return true;
}

[[gnu::always_inline]] inline bool row_field(In& in, int idx, SnapshotEntry& r) {
    switch (idx) {
        case 0: return int32(in, r.position);
        case 1: return text<kCapCode>(in, r.side);
        case 2: return float64(in, r.price);
        case 3: return int64(in, r.size);
        default: return text<kCapCode>(in, r.exchange);
    }
}

// One row: a map of its fields, or an array of four or five of them in their order.
[[gnu::always_inline]] inline bool row(In& in, SnapshotEntry& r) {
    if (in.p == in.end) return false;
    std::uint64_t n = 0;
    if ((*in.p & 0xf0) == 0x90 || *in.p == 0xdc || *in.p == 0xdd) {
        if (!array_count(in, n) || n < 4 || n > 5) return false;
        for (std::uint64_t k = 0; k < n; ++k) {
            if (!row_field(in, static_cast<int>(k), r)) return false;
        }
        return true;
    }
    if (!map_count(in, n)) return false;
    unsigned seen = 0;
    int next = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        Key key_of;
        if (!key(in, key_of)) return false;
        const int idx = claim(key_of, kRowFields, next);
        if (idx < 0) {
            if (!skip(in, kRowLevel)) return false;
            continue;
        }
        if (!meet(seen, idx) || !row_field(in, idx, r)) return false;
    }
    return (seen & kRowRequired) == kRowRequired;
}

// A list of rows; past it, or null when it does not read. By value, as text_rest.
[[gnu::noinline]] const std::uint8_t* rows(const std::uint8_t* p, const std::uint8_t* end,
                                           std::vector<SnapshotEntry>& out) {
    In in{p, end};
    std::uint64_t n = 0;
    if (!array_count(in, n)) return nullptr;
    out.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::size_t>(in.end - in.p) / kMinRowBytes)));
    for (std::uint64_t k = 0; k < n; ++k) {
        // As in read_kind: emplace_back() would value-initialise the row.
        if (!row(in, out.emplace_back(SnapshotEntry{}))) return nullptr;
    }
    return in.p;
}

[[gnu::always_inline]] inline bool rows(In& in, std::vector<SnapshotEntry>& out) {
    const std::uint8_t* next = rows(in.p, in.end, out);
    if (next == nullptr) return false;
    in.p = next;
    return true;
}

[[gnu::always_inline]] inline bool optional_text(In& in, std::optional<std::string>& out) {
    if (in.p != in.end && *in.p == 0xc0) {
        ++in.p;
        out.reset();
        return true;
    }
    return text<kCapCode>(in, out.emplace());
}

// Each kind: its record, its field names and required fields, and how each field's value is read.
struct DepthKind {
    using Record = Depth;
    static constexpr const auto& kNames = kDepthFields;
    static constexpr unsigned kRequired = kDepthRequired;
    [[gnu::always_inline]] static bool field(In& in, int idx, Depth& d) {
        switch (idx) {
            case 0: return text<kCapName>(in, d.symbol);
            case 1: return int32(in, d.position);
            case 2: return int32(in, d.operation);
            case 3: return text<kCapCode>(in, d.side);
            case 4: return float64(in, d.price);
            case 5: return int64(in, d.size);
            default: return text<kCapCode>(in, d.exchange);
        }
    }
};

struct TradeKind {
    using Record = Trade;
    static constexpr const auto& kNames = kTradeFields;
    static constexpr unsigned kRequired = kTradeRequired;
    [[gnu::always_inline]] static bool field(In& in, int idx, Trade& t) {
        switch (idx) {
            case 0: return text<kCapName>(in, t.symbol);
            case 1: return text<kCapName>(in, t.time);
            case 2: return float64(in, t.price);
            case 3: return int64(in, t.size);
            default: return text<kCapCode>(in, t.exchange);
        }
    }
};

struct RtVolumeKind {
    using Record = RtVolume;
    static constexpr const auto& kNames = kRtVolumeFields;
    static constexpr unsigned kRequired = kRtVolumeRequired;
    [[gnu::always_inline]] static bool field(In& in, int idx, RtVolume& v) {
        switch (idx) {
            case 0: return text<kCapName>(in, v.symbol);
            case 1: return float64(in, v.total_volume);
            default: return float64(in, v.vwap);
        }
    }
};

struct ContractInfoKind {
    using Record = ContractInfo;
    static constexpr const auto& kNames = kContractInfoFields;
    static constexpr unsigned kRequired = kContractInfoRequired;
    [[gnu::always_inline]] static bool field(In& in, int idx, ContractInfo& c) {
        switch (idx) {
            case 0: return text<kCapName>(in, c.symbol);
            case 1: return text<kCapName>(in, c.long_name);
            case 2: return text<kCapName>(in, c.industry);
            default: return text<kCapName>(in, c.category);
        }
    }
};

struct SnapshotKind {
    using Record = Snapshot;
    static constexpr const auto& kNames = kSnapshotFields;
    static constexpr unsigned kRequired = kSnapshotRequired;
    [[gnu::always_inline]] static bool field(In& in, int idx, Snapshot& s) {
        switch (idx) {
            case 0: return text<kCapName>(in, s.symbol);
            case 1: return rows(in, s.bids);
            default: return rows(in, s.asks);
        }
    }
};

struct DepthStatusKind {
    using Record = DepthStatus;
    static constexpr const auto& kNames = kDepthStatusFields;
    static constexpr unsigned kRequired = kDepthStatusRequired;
    [[gnu::always_inline]] static bool field(In& in, int idx, DepthStatus& s) {
        return idx == 0 ? text<kCapName>(in, s.symbol) : text<kCapMessage>(in, s.message);
    }
};

struct LuldKind {
    using Record = Luld;
    static constexpr const auto& kNames = kLuldFields;
    static constexpr unsigned kRequired = kLuldRequired;
    [[gnu::always_inline]] static bool field(In& in, int idx, Luld& l) {
        switch (idx) {
            case 0: return text<kCapName>(in, l.symbol);
            case 1: return float64(in, l.limit_up);
            case 2: return float64(in, l.limit_down);
            default: return optional_text(in, l.indicator);
        }
    }
};

// The envelope as far as it has been read.
struct Pass {
    In in;
    const std::uint8_t* begin;
    bool have_seq = false;
    std::uint64_t seq = 0;
    // The entries that stood before the tag, from the first one that was no "seq": their kind was
    // not known yet, so their values were only checked, and are read once the kind is.
    const std::uint8_t* early = nullptr;
    std::uint64_t early_count = 0;
};

// Reads n entries of a map whose kind is known. `again` marks the entries before the tag, read a
// second time: their "seq" was taken the first time.
template <class K>
bool entries(In& at, std::uint64_t n, typename K::Record& rec, unsigned& seen, Pass& s, bool again) {
    In in = at;  // a local whose address never escapes stays in registers
    int next = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        Key key_of;
        if (!key(in, key_of)) return false;
        // No kind has a field named "seq" or "type".
        const int idx = claim(key_of, K::kNames, next);
        if (idx >= 0) {
            if (!meet(seen, idx) || !K::field(in, idx, rec)) return false;
            continue;
        }
        if (key_of.is("seq")) {
            std::uint64_t seq = 0;
            if ((!again && s.have_seq) || !uint64(in, seq)) return false;
            if (!again) s.seq = seq;
            s.have_seq = true;
            continue;
        }
        if (key_of.is("type")) return false;  // a second tag
        if (!skip(in, kEnvelopeLevel)) return false;
    }
    at = in;
    return true;
}

// The rest of the map once its tag selected kind K, then the entries before the tag.
template <class K>
bool read_kind(Pass& s, std::uint64_t rest, L2Envelope& out, std::size_t& consumed) {
    using Record = typename K::Record;
    Record* held = std::get_if<Record>(&out.message);
    // emplace<Record>() would value-initialise, clearing the whole record before building it;
    // Record{} builds its members only.
    if (held == nullptr) held = &out.message.emplace<Record>(Record{});
    Record& rec = *held;
    unsigned seen = 0;
    if (!entries<K>(s.in, rest, rec, seen, s, false) || !s.have_seq) return false;
    consumed = static_cast<std::size_t>(s.in.p - s.begin);
    if (s.early != nullptr) {
        In again{s.early, s.in.end};
        if (!entries<K>(again, s.early_count, rec, seen, s, true)) return false;
    }
    if ((seen & K::kRequired) != K::kRequired) return false;
    out.seq = s.seq;
    return true;
}

// The kind a tag value selects, or -1.
[[gnu::always_inline]] inline int kind_of(In& in) noexcept {
    if (in.p == in.end) return -1;
    const std::uint8_t m = *in.p;
    if (m <= 0x7f || m == 0xcc || m == 0xcf) {
        Num n;
        return number(in, n) && n.u < kKindNames.size() ? static_cast<int>(n.u) : -1;
    }
    std::string_view name;
    if (!text_bytes(in, name)) return -1;
    for (std::size_t k = 0; k < kKindNames.size(); ++k) {
        if (same(name, kKindNames[k])) return static_cast<int>(k);
    }
    return -1;
}

bool read_tagged(int kind, Pass& s, std::uint64_t rest, L2Envelope& out, std::size_t& consumed) {
    switch (kind) {
        case 0: return read_kind<DepthKind>(s, rest, out, consumed);
        case 1: return read_kind<TradeKind>(s, rest, out, consumed);
        case 2: return read_kind<RtVolumeKind>(s, rest, out, consumed);
        case 3: return read_kind<ContractInfoKind>(s, rest, out, consumed);
        case 4: return read_kind<SnapshotKind>(s, rest, out, consumed);
        case 5: return read_kind<DepthStatusKind>(s, rest, out, consumed);
        case 6: return read_kind<LuldKind>(s, rest, out, consumed);
        default: return false;
    }
}

// Default-initialised: L2Envelope{} would first clear the whole variant.
L2Envelope fresh_envelope() {
    L2Envelope e;
    return e;
}

}  // namespace

namespace detail {

bool read_envelope(std::span<const std::uint8_t> payload, L2Envelope& out, std::size_t& consumed) {
    In in{payload.data(), payload.data() + payload.size()};  // as in entries: kept in registers
    Pass s{in, payload.data()};
    std::uint64_t n = 0;
    if (!map_count(in, n)) return false;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint8_t* at = in.p;
        Key key_of;
        if (!key(in, key_of)) return false;
        if (key_of.is("seq")) {
            if (s.have_seq || !uint64(in, s.seq)) return false;
            s.have_seq = true;
        } else if (key_of.is("type")) {
            const int kind = kind_of(in);
            s.in = in;
            return read_tagged(kind, s, n - k - 1, out, consumed);
        } else {
            if (s.early == nullptr) s.early = at;
            if (!skip(in, kEnvelopeLevel)) return false;
        }
        if (s.early != nullptr) ++s.early_count;
    }
    return false;  // no tag
}

DecodeResult decode_envelope_measured(std::span<const std::uint8_t> payload, std::size_t& consumed) {
    DecodeResult r{fresh_envelope()};
    if (!read_envelope(payload, r.value(), consumed)) r = decode_exact(payload, consumed);
    return r;
}

}  // namespace detail

DecodeResult decode_envelope(std::span<const std::uint8_t> payload) {
    std::size_t consumed = 0;
    return detail::decode_envelope_measured(payload, consumed);
}

}  // namespace kestrune::l2
