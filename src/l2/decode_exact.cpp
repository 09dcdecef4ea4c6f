// The exact reader, kept only for the error text: decode_envelope runs it after the one-pass reader
// met a fault, since the text must name the first fault in the order this reader takes the parts of
// a message (the whole map's encoding, then "seq", then the tag, then the fields in input order, then
// the missing ones). A single pass that reads straight into the record cannot keep that order, and
// the faulty payloads it serves are dropped by their callers anyway.
#include <array>
#include <string_view>
#include <vector>

#include "core/printable.hpp"
#include "core/text_cap.hpp"
#include "l2/decode_detail.hpp"
#include "l2/kinds.hpp"
#include "l2/messages.hpp"
#include "l2/msgpack.hpp"

namespace kestrune::l2 {
namespace {

using mp::Cursor;
using mp::Head;
using mp::Kind;
using Bytes = std::span<const std::uint8_t>;

// What a value was expected to be, as the error texts name it.
constexpr std::string_view kText = "a string";
constexpr std::string_view kDouble = "double";
constexpr std::string_view kInt32 = "int32";
constexpr std::string_view kInt64 = "int64";
constexpr std::string_view kUInt64 = "uint64";
constexpr std::string_view kFieldId = "field identifier";

using namespace kinds;

struct Entry {
    Head key;
    Head head;    // the value's head: all of a scalar
    Bytes value;  // the whole value
    bool tag;     // the key is the text or binary "type"
};

bool is_tag(const Head& key) noexcept { return mp::bytes_equal(key, "type"); }

// Whether an entry can still change the outcome, so that a payload of many entries keeps few. A field
// named a third time is never read, since the second naming already fails; nor is a third tag, nor a
// key of a form that names no field after the first such key; names and indexes that no kind has are
// always ignored. Counted per kind, as the kind is not known yet.
class Relevance {
public:
    // Counts one more entry with `key`; true when that entry can still change the outcome.
    bool count_key(const Head& key) noexcept {
        if (is_tag(key)) return bump(tags_, 2);
        bool keep = false;
        if (key.kind == Kind::Str || key.kind == Kind::Bin) {
            for (std::size_t k = 0; k < kKindFields.size(); ++k) {
                for (std::size_t f = 0; f < kKindFields[k].size(); ++f) {
                    if (mp::bytes_equal(key, kKindFields[k][f])) keep |= bump(named_[k][f], 2);
                }
            }
        } else if (mp::is_index_form(key)) {
            for (std::size_t k = 0; k < kKindFields.size(); ++k) {
                if (key.u < kKindFields[k].size()) keep |= bump(named_[k][key.u], 2);
            }
        } else {
            keep = bump(bad_keys_, 1);
        }
        return keep;
    }

private:
    static bool bump(std::uint8_t& n, std::uint8_t limit) noexcept {
        if (n >= limit) return false;
        ++n;
        return true;
    }

    std::array<std::array<std::uint8_t, 8>, kKindFields.size()> named_{};
    std::uint8_t tags_ = 0;
    std::uint8_t bad_keys_ = 0;
};

// Kept envelope entries in input order. Inline room covers every legitimate message; past it, entries
// go to the heap one by one as they arrive (never by a declared count), and only those that can still
// matter are kept.
class EntryList {
public:
    // The slot for the next entry; it counts only once kept.
    Entry& next() { return n_ < inline_.size() ? inline_[n_] : more_.emplace_back(); }
    // Whether the entry in the slot from next() is worth keeping.
    bool relevant(const Head& key) noexcept {
        if (n_ < inline_.size()) return true;
        if (!filtering_) {
            for (std::size_t k = 0; k < n_; ++k) (void)relevance_.count_key(inline_[k].key);
            filtering_ = true;
        }
        return relevance_.count_key(key);
    }
    void keep() noexcept { ++n_; }
    // A slot taken but not kept is given back.
    void discard() {
        if (n_ >= inline_.size()) more_.pop_back();
    }
    std::size_t size() const noexcept { return n_; }
    const Entry& operator[](std::size_t k) const noexcept {
        return k < inline_.size() ? inline_[k] : more_[k - inline_.size()];
    }

private:
    std::array<Entry, 10> inline_;
    std::size_t n_ = 0;
    std::vector<Entry> more_;
    Relevance relevance_;
    bool filtering_ = false;
};

// Kept out of line: no real text takes this path, and the common one stays one compare longer.
[[gnu::cold, gnu::noinline]] void assign_cut(std::string& out, std::string_view text, std::size_t cap) {
    out = capped_text(text, cap);
}

// A text longer than kCap is cut at a character boundary and marked; the message still decodes. The cap
// is a template argument, so a call takes no fourth argument and pays one compare.
template <std::size_t kCap>
bool to_text(const Head& h, std::string& out, DecodeError& err) {
    if (h.kind != Kind::Str && h.kind != Kind::Bin) {
        err = mp::invalid_type(h, kText);
        return false;
    }
    if (!valid_utf8(h.bytes)) {
        Head bin = h;
        bin.kind = Kind::Bin;
        err = mp::invalid_value(bin, kText);
        return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(h.bytes.data()), h.bytes.size());
    if (text.size() <= kCap) [[likely]] {
        out.assign(text);
    } else {
        assign_cut(out, text, kCap);
    }
    return true;
}

bool to_f64(const Head& h, double& out, DecodeError& err) {
    switch (h.kind) {
        case Kind::Float32:
        case Kind::Float64: out = h.f; return true;
        case Kind::UInt: out = static_cast<double>(h.u); return true;
        case Kind::Int: out = static_cast<double>(h.i); return true;
        default: err = mp::invalid_type(h, kDouble); return false;
    }
}

bool to_i64(const Head& h, std::int64_t& out, DecodeError& err) {
    if (h.kind == Kind::Int) {
        out = h.i;
        return true;
    }
    if (h.kind == Kind::UInt) {
        if (h.u > static_cast<std::uint64_t>(INT64_MAX)) {
            err = mp::invalid_value(h, kInt64);
            return false;
        }
        out = static_cast<std::int64_t>(h.u);
        return true;
    }
    err = mp::invalid_type(h, kInt64);
    return false;
}

bool to_i32(const Head& h, std::int32_t& out, DecodeError& err) {
    if (h.kind != Kind::Int && h.kind != Kind::UInt) {
        err = mp::invalid_type(h, kInt32);
        return false;
    }
    const bool fits =
        h.kind == Kind::Int ? (h.i >= INT32_MIN && h.i <= INT32_MAX) : h.u <= static_cast<std::uint64_t>(INT32_MAX);
    if (!fits) {
        err = mp::invalid_value(h, kInt32);
        return false;
    }
    out = h.kind == Kind::Int ? static_cast<std::int32_t>(h.i) : static_cast<std::int32_t>(h.u);
    return true;
}

// The fields of one record: which key names which field, duplicates, and the missing check.
class Fields {
public:
    static constexpr int kIgnored = -1;
    static constexpr int kFault = -2;

    Fields(std::span<const std::string_view> names, std::uint32_t required) noexcept
        : names_(names), required_(required) {}

    // Marks the field the key names seen and returns its index; kIgnored for a key that names no field,
    // kFault with err set for a key of no key form or a field named a second time.
    int mark_named(const Head& key, DecodeError& err) {
        int idx = kIgnored;
        if (key.kind == Kind::Str || key.kind == Kind::Bin) {
            for (std::size_t k = 0; k < names_.size(); ++k) {
                if (mp::bytes_equal(key, names_[k])) {
                    idx = static_cast<int>(k);
                    break;
                }
            }
        } else if (mp::is_index_form(key)) {
            if (key.u < names_.size()) idx = static_cast<int>(key.u);
        } else {
            err = mp::invalid_type(key, kFieldId);
            return kFault;
        }
        if (idx == kIgnored) return kIgnored;
        const std::uint32_t bit = std::uint32_t{1} << idx;
        if (seen_ & bit) {
            err = mp::duplicate_field(names_[static_cast<std::size_t>(idx)]);
            return kFault;
        }
        seen_ |= bit;
        return idx;
    }

    // Fails with the first required field not met, in declaration order.
    bool finish(DecodeError& err) const {
        for (std::size_t k = 0; k < names_.size(); ++k) {
            const std::uint32_t bit = std::uint32_t{1} << k;
            if ((required_ & bit) && !(seen_ & bit)) {
                err = mp::missing_field(names_[k]);
                return false;
            }
        }
        return true;
    }

private:
    std::span<const std::string_view> names_;
    std::uint32_t required_;
    std::uint32_t seen_ = 0;
};

// Walks a kind's entries (every kept entry but the tags); set(index, value head) converts one field.
template <class Set>
bool read_kind(const EntryList& kept, Fields& fields, DecodeError& err, Set&& set) {
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const Entry& e = kept[k];
        if (e.tag) continue;
        const int idx = fields.mark_named(e.key, err);
        if (idx == Fields::kFault) return false;
        if (idx == Fields::kIgnored) continue;
        if (!set(idx, e.head, e.value)) return false;
    }
    return fields.finish(err);
}

bool read_depth(const EntryList& kept, Depth& out, DecodeError& err) {
    Fields fields(kDepthFields, kDepthRequired);
    return read_kind(kept, fields, err, [&](int idx, const Head& v, Bytes) {
        switch (idx) {
            case 0: return to_text<kCapName>(v, out.symbol, err);
            case 1: return to_i32(v, out.position, err);
            case 2: return to_i32(v, out.operation, err);
            case 3: return to_text<kCapCode>(v, out.side, err);
            case 4: return to_f64(v, out.price, err);
            case 5: return to_i64(v, out.size, err);
            default: return to_text<kCapCode>(v, out.exchange, err);
        }
    });
}

bool read_trade(const EntryList& kept, Trade& out, DecodeError& err) {
    Fields fields(kTradeFields, kTradeRequired);
    return read_kind(kept, fields, err, [&](int idx, const Head& v, Bytes) {
        switch (idx) {
            case 0: return to_text<kCapName>(v, out.symbol, err);
            case 1: return to_text<kCapName>(v, out.time, err);
            case 2: return to_f64(v, out.price, err);
            case 3: return to_i64(v, out.size, err);
            default: return to_text<kCapCode>(v, out.exchange, err);
        }
    });
}

bool read_rt_volume(const EntryList& kept, RtVolume& out, DecodeError& err) {
    Fields fields(kRtVolumeFields, kRtVolumeRequired);
    return read_kind(kept, fields, err, [&](int idx, const Head& v, Bytes) {
        switch (idx) {
            case 0: return to_text<kCapName>(v, out.symbol, err);
            case 1: return to_f64(v, out.total_volume, err);
            default: return to_f64(v, out.vwap, err);
        }
    });
}

bool read_contract_info(const EntryList& kept, ContractInfo& out, DecodeError& err) {
    Fields fields(kContractInfoFields, kContractInfoRequired);
    return read_kind(kept, fields, err, [&](int idx, const Head& v, Bytes) {
        switch (idx) {
            case 0: return to_text<kCapName>(v, out.symbol, err);
            case 1: return to_text<kCapName>(v, out.long_name, err);
            case 2: return to_text<kCapName>(v, out.industry, err);
            default: return to_text<kCapName>(v, out.category, err);
        }
    });
}

bool read_depth_status(const EntryList& kept, DepthStatus& out, DecodeError& err) {
    Fields fields(kDepthStatusFields, kDepthStatusRequired);
    return read_kind(kept, fields, err, [&](int idx, const Head& v, Bytes) {
        return idx == 0 ? to_text<kCapName>(v, out.symbol, err) : to_text<kCapMessage>(v, out.message, err);
    });
}

bool read_luld(const EntryList& kept, Luld& out, DecodeError& err) {
    Fields fields(kLuldFields, kLuldRequired);
    return read_kind(kept, fields, err, [&](int idx, const Head& v, Bytes) {
        switch (idx) {
            case 0: return to_text<kCapName>(v, out.symbol, err);
            case 1: return to_f64(v, out.limit_up, err);
            case 2: return to_f64(v, out.limit_down, err);
            default:
                if (v.kind == Kind::Nil) {
                    out.indicator.reset();
                    return true;
                }
                return to_text<kCapCode>(v, out.indicator.emplace(), err);
        }
    });
}

bool set_row_field(int idx, const Head& v, SnapshotEntry& out, DecodeError& err) {
    switch (idx) {
        case 0: return to_i32(v, out.position, err);
        case 1: return to_text<kCapCode>(v, out.side, err);
        case 2: return to_f64(v, out.price, err);
        case 3: return to_i64(v, out.size, err);
        default: return to_text<kCapCode>(v, out.exchange, err);
    }
}

// One row, a map or an array of 4 or 5 elements; row_level is the row's own nesting level.
bool read_snapshot_entry(Cursor& c, unsigned row_level, SnapshotEntry& out, DecodeError& err) {
    Head h;
    if (!c.head(h, err)) return false;
    if (h.kind == Kind::Map) {
        Fields fields(kRowFields, kRowRequired);
        for (std::uint64_t k = 0; k < h.count; ++k) {
            Head key;
            if (!c.head(key, err)) return false;
            const int idx = fields.mark_named(key, err);
            if (idx == Fields::kFault) return false;
            if (idx == Fields::kIgnored) {
                if (!mp::skip_value(c, row_level, err)) return false;
                continue;
            }
            // A container here fails the conversion, so a head is all a field ever needs.
            Head v;
            if (!c.head(v, err) || !set_row_field(idx, v, out, err)) return false;
        }
        return fields.finish(err);
    }
    if (h.kind == Kind::Array) {
        const std::uint64_t present = h.count < kRowFields.size() ? h.count : kRowFields.size();
        for (std::uint64_t k = 0; k < present; ++k) {
            Head v;
            if (!c.head(v, err) || !set_row_field(static_cast<int>(k), v, out, err)) return false;
        }
        if (h.count < 4) {
            err = mp::invalid_length(h.count, "struct SnapshotEntry with 5 elements");
            return false;
        }
        if (h.count > 5) {
            err = mp::invalid_length(h.count, "5 elements in sequence");
            return false;
        }
        return true;
    }
    err = mp::invalid_type(h, "struct SnapshotEntry");
    return false;
}

// A "bids" or "asks" list; rows grow one by one, whatever count the array declares.
bool read_snapshot_entries(Bytes value, std::vector<SnapshotEntry>& out, DecodeError& err) {
    Cursor c(value);
    Head h;
    if (!c.head(h, err)) return false;
    if (h.kind != Kind::Array) {
        err = mp::invalid_type(h, "a sequence");
        return false;
    }
    constexpr unsigned kRowLevel = kEnvelopeLevel + 2;
    for (std::uint64_t k = 0; k < h.count; ++k) {
        SnapshotEntry row;
        if (!read_snapshot_entry(c, kRowLevel, row, err)) return false;
        out.push_back(std::move(row));
    }
    return true;
}

bool read_snapshot(const EntryList& kept, Snapshot& out, DecodeError& err) {
    Fields fields(kSnapshotFields, kSnapshotRequired);
    return read_kind(kept, fields, err, [&](int idx, const Head& v, Bytes raw) {
        switch (idx) {
            case 0: return to_text<kCapName>(v, out.symbol, err);
            case 1: return read_snapshot_entries(raw, out.bids, err);
            default: return read_snapshot_entries(raw, out.asks, err);
        }
    });
}

// The kind a tag value selects, or -1 with err set.
int identify_tag(const Head& v, DecodeError& err) {
    if (v.kind == Kind::Str || v.kind == Kind::Bin) {
        for (std::size_t k = 0; k < kKindNames.size(); ++k) {
            if (mp::bytes_equal(v, kKindNames[k])) return static_cast<int>(k);
        }
        // A tag of any length is named in a text of bounded size.
        const auto shown = v.bytes.first(utf8_prefix_within(
            std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()), kCapName));
        std::string t = "unknown variant `" + printable(utf8_lossy(shown));
        if (shown.size() < v.bytes.size()) t += kCutMark;
        t += "`, expected one of ";
        for (std::size_t k = 0; k < kKindNames.size(); ++k) {
            if (k != 0) t += ", ";
            t += '`';
            t += kKindNames[k];
            t += '`';
        }
        err = DecodeError{std::move(t)};
        return -1;
    }
    if (mp::is_index_form(v)) {
        if (v.u < kKindNames.size()) return static_cast<int>(v.u);
        err = mp::invalid_value(v, "variant index 0 <= i < 7");
        return -1;
    }
    err = mp::invalid_type(v, "variant identifier");
    return -1;
}

bool read_l2_message(const EntryList& kept, L2Message& out, DecodeError& err) {
    int kind = -1;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const Entry& e = kept[k];
        if (!e.tag) continue;
        if (kind >= 0) {
            err = mp::duplicate_field("type");
            return false;
        }
        kind = identify_tag(e.head, err);
        if (kind < 0) return false;
    }
    switch (kind) {
        case 0: return read_depth(kept, out.emplace<Depth>(), err);
        case 1: return read_trade(kept, out.emplace<Trade>(), err);
        case 2: return read_rt_volume(kept, out.emplace<RtVolume>(), err);
        case 3: return read_contract_info(kept, out.emplace<ContractInfo>(), err);
        case 4: return read_snapshot(kept, out.emplace<Snapshot>(), err);
        case 5: return read_depth_status(kept, out.emplace<DepthStatus>(), err);
        case 6: return read_luld(kept, out.emplace<Luld>(), err);
        default: err = mp::missing_field("type"); return false;
    }
}

// Markers `seq` rejects before reading any further: str, bin, array, map and extension forms.
bool seq_rejects_marker(std::uint8_t m) noexcept {
    return (m >= 0x80 && m <= 0xbf) || (m >= 0xc4 && m <= 0xc9) || (m >= 0xd4 && m <= 0xdf);
}

bool read_seq(Cursor& c, std::uint64_t& seq, DecodeError& err) {
    const auto m = c.peek();
    if (!m) {
        err = mp::marker_read_error();
        return false;
    }
    if (seq_rejects_marker(*m)) {
        err = mp::marker_error(*m);
        return false;
    }
    Head h;
    if (!c.head(h, err)) return false;
    if (h.kind == Kind::UInt) {
        seq = h.u;
        return true;
    }
    if (h.kind == Kind::Int) {
        if (h.i < 0) {
            err = mp::invalid_value(h, kUInt64);
            return false;
        }
        seq = static_cast<std::uint64_t>(h.i);
        return true;
    }
    err = mp::invalid_type(h, kUInt64);
    return false;
}

}  // namespace

namespace detail {

DecodeResult decode_exact(std::span<const std::uint8_t> payload, std::size_t& consumed) {
    DecodeError err;
    Cursor c(payload);
    Head top;
    if (!c.head(top, err)) return err;
    if (top.kind != Kind::Map) {
        if (top.kind == Kind::Str) {
            if (const auto fault = utf8_fault(top.bytes)) return mp::invalid_utf8(*fault);
        }
        return mp::invalid_type(top, "struct L2Envelope");
    }
    EntryList kept;
    bool have_seq = false;
    std::uint64_t seq = 0;
    for (std::uint64_t k = 0; k < top.count; ++k) {
        Entry& slot = kept.next();
        if (!c.head(slot.key, err)) return err;
        if (mp::bytes_equal(slot.key, "seq")) {
            kept.discard();
            if (have_seq) return mp::duplicate_field("seq");
            if (!read_seq(c, seq, err)) return err;
            have_seq = true;
            continue;
        }
        if (mp::is_container(slot.key)) return mp::invalid_type(slot.key, kFieldId);
        const bool keep = kept.relevant(slot.key);
        const std::uint8_t* begin = c.position();
        if (!mp::skip_value(c, kEnvelopeLevel, err, &slot.head)) return err;
        if (!keep) {
            kept.discard();
            continue;
        }
        slot.value = Bytes(begin, c.position());
        slot.tag = is_tag(slot.key);
        kept.keep();
    }
    if (!have_seq) return mp::missing_field("seq");
    consumed = c.offset();
    L2Envelope env;
    env.seq = seq;
    if (!read_l2_message(kept, env.message, err)) return err;
    return env;
}

}  // namespace detail
}  // namespace kestrune::l2
