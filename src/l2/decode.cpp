// Reading one relay envelope in one pass, straight into its record: each value is read where it
// stands by its field's type, texts are copied once into their fields, and nothing is kept between
// entries but which fields were met. This reader only tells whether the payload reads; a payload it
// cannot read is read again by the exact reader (decode_exact.cpp), whose order of reading decides
// which fault the error text names.
#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "l2/decode_detail.hpp"
#include "l2/kinds.hpp"
#include "l2/messages.hpp"
#include "l2/read_values.hpp"

namespace kestrune::l2 {
namespace {

using namespace kinds;
using namespace values;

// A snapshot row sits two levels below the envelope map: the map, the list, the row.
constexpr unsigned kRowLevel = kEnvelopeLevel + 2;
// A list reserves room for the rows it declares, but never more than the bytes left could hold (a
// readable row takes at least 5 bytes, an array of four one-byte values) nor more than kMaxReserve
// rows; past that, rows grow as they are read.
constexpr std::size_t kMinRowBytes = 5;
constexpr std::uint64_t kMaxReserve = 1024;

[[gnu::always_inline]] inline bool row_field(Unread& in, int idx, SnapshotEntry& r) {
    switch (idx) {
        case 0: return int32(in, r.position);
        case 1: return text<kCapCode>(in, r.side);
        case 2: return float64(in, r.price);
        case 3: return int64(in, r.size);
        default: return text<kCapCode>(in, r.exchange);
    }
}

// One row: a map of its fields, or an array of four or five of them in their order.
[[gnu::always_inline]] inline bool row(Unread& in, SnapshotEntry& r) {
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
        const int idx = field_index(key_of, kRowFields, next);
        if (idx < 0) {
            if (!skip(in, kRowLevel)) return false;
            continue;
        }
        if (!mark_seen_once(seen, idx) || !row_field(in, idx, r)) return false;
    }
    return (seen & kRowRequired) == kRowRequired;
}

// A list of rows; past it, or null when it does not read. Out of line, so the cursor goes by value.
[[gnu::noinline]] const std::uint8_t* rows(const std::uint8_t* p, const std::uint8_t* end,
                                           std::vector<SnapshotEntry>& out) {
    Unread in{p, end};
    std::uint64_t n = 0;
    if (!array_count(in, n)) return nullptr;
    const std::uint64_t room = static_cast<std::size_t>(in.end - in.p) / kMinRowBytes;
    out.reserve(static_cast<std::size_t>(std::min({n, room, kMaxReserve})));
    for (std::uint64_t k = 0; k < n; ++k) {
        // As in read_kind: emplace_back() would value-initialise the row.
        if (!row(in, out.emplace_back(SnapshotEntry{}))) return nullptr;
    }
    return in.p;
}

[[gnu::always_inline]] inline bool rows(Unread& in, std::vector<SnapshotEntry>& out) {
    const std::uint8_t* next = rows(in.p, in.end, out);
    if (next == nullptr) return false;
    in.p = next;
    return true;
}

[[gnu::always_inline]] inline bool optional_text(Unread& in, std::optional<std::string>& out) {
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
    [[gnu::always_inline]] static bool field(Unread& in, int idx, Depth& d) {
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
    [[gnu::always_inline]] static bool field(Unread& in, int idx, Trade& t) {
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
    [[gnu::always_inline]] static bool field(Unread& in, int idx, RtVolume& v) {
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
    [[gnu::always_inline]] static bool field(Unread& in, int idx, ContractInfo& c) {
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
    [[gnu::always_inline]] static bool field(Unread& in, int idx, Snapshot& s) {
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
    [[gnu::always_inline]] static bool field(Unread& in, int idx, DepthStatus& s) {
        return idx == 0 ? text<kCapName>(in, s.symbol) : text<kCapMessage>(in, s.message);
    }
};

struct LuldKind {
    using Record = Luld;
    static constexpr const auto& kNames = kLuldFields;
    static constexpr unsigned kRequired = kLuldRequired;
    [[gnu::always_inline]] static bool field(Unread& in, int idx, Luld& l) {
        switch (idx) {
            case 0: return text<kCapName>(in, l.symbol);
            case 1: return float64(in, l.limit_up);
            case 2: return float64(in, l.limit_down);
            default: return optional_text(in, l.indicator);
        }
    }
};

// The envelope as far as it has been read.
struct EnvelopeSoFar {
    Unread in;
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
bool entries(Unread& at, std::uint64_t n, typename K::Record& rec, unsigned& seen, EnvelopeSoFar& s, bool again) {
    Unread in = at;  // a local whose address never escapes stays in a register
    int next = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        Key key_of;
        if (!key(in, key_of)) return false;
        // No kind has a field named "seq" or "type".
        const int idx = field_index(key_of, K::kNames, next);
        if (idx >= 0) {
            if (!mark_seen_once(seen, idx) || !K::field(in, idx, rec)) return false;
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
bool read_kind(EnvelopeSoFar& s, std::uint64_t rest, L2Envelope& out, std::size_t& consumed) {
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
        Unread again{s.early, s.in.end};
        if (!entries<K>(again, s.early_count, rec, seen, s, true)) return false;
    }
    if ((seen & K::kRequired) != K::kRequired) return false;
    out.seq = s.seq;
    return true;
}

// The kind a tag value selects, or -1.
[[gnu::always_inline]] inline int kind_of(Unread& in) noexcept {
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

bool read_tagged(int kind, EnvelopeSoFar& s, std::uint64_t rest, L2Envelope& out, std::size_t& consumed) {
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
    Unread in{payload.data(), payload.data() + payload.size()};  // as in entries: kept in registers
    EnvelopeSoFar s{in, payload.data()};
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
