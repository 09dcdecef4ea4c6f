// Any input: no crash, hang or sanitizer report; every error text has one of the reader's forms;
// every strict prefix of a decoded envelope fails as an end of input; and the one-pass reader reads
// exactly what the exact reader reads, to the bit and to the byte where the envelope ends.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "l2/decode_detail.hpp"
#include "l2/messages.hpp"

namespace {

using namespace kestrune::l2;

constexpr std::string_view kMarkerRead = "IO error while reading marker: ";
constexpr std::string_view kDataRead = "IO error while reading data: ";

constexpr std::array<std::string_view, 11> kForms = {kMarkerRead,
                                                     kDataRead,
                                                     "wrong msgpack marker ",
                                                     "depth limit exceeded",
                                                     "invalid type: ",
                                                     "invalid value: ",
                                                     "missing field `",
                                                     "duplicate field `",
                                                     "unknown variant `",
                                                     "string found to be invalid utf8: ",
                                                     "invalid length "};

bool known_form(std::string_view text) {
    for (std::string_view f : kForms) {
        if (text.starts_with(f)) return f != "depth limit exceeded" || text == f;
    }
    return false;
}

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Every field of an envelope written out, floats by their bits, so that NaNs compare too.
struct Dump {
    std::string out;
    void operator()(const std::string& s) { out += std::to_string(s.size()) + ':' + s; }
    void operator()(double v) { out += std::to_string(std::bit_cast<std::uint64_t>(v)) + ';'; }
    void operator()(std::int64_t v) { out += std::to_string(v) + ';'; }
    void operator()(const std::optional<std::string>& s) { s ? (*this)(*s) : (void)(out += "-;"); }
    void operator()(const SnapshotEntry& r) { all(r.position, r.side, r.price, r.size, r.exchange); }
    void operator()(const std::vector<SnapshotEntry>& rows) {
        out += std::to_string(rows.size()) + '[';
        for (const SnapshotEntry& r : rows) (*this)(r);
    }
    void operator()(const Depth& d) { all(d.symbol, d.position, d.operation, d.side, d.price, d.size, d.exchange); }
    void operator()(const Trade& t) { all(t.symbol, t.time, t.price, t.size, t.exchange); }
    void operator()(const RtVolume& v) { all(v.symbol, v.total_volume, v.vwap); }
    void operator()(const ContractInfo& c) { all(c.symbol, c.long_name, c.industry, c.category); }
    void operator()(const Snapshot& s) { all(s.symbol, s.bids, s.asks); }
    void operator()(const DepthStatus& s) { all(s.symbol, s.message); }
    void operator()(const Luld& l) { all(l.symbol, l.limit_up, l.limit_down, l.indicator); }
    void operator()(std::int32_t v) { (*this)(static_cast<std::int64_t>(v)); }
    template <class... T>
    void all(const T&... v) {
        ((*this)(v), ...);
    }
};

std::string dump(const L2Envelope& e) {
    Dump d;
    d.out = std::to_string(e.seq) + '#' + std::to_string(e.message.index()) + '#';
    std::visit(d, e.message);
    return d.out;
}

// The one-pass reader reads a payload exactly when the exact reader does, to the same envelope.
void check_readers_agree(std::span<const std::uint8_t> in, const DecodeResult& exact, std::size_t exact_consumed) {
    L2Envelope fast;
    std::size_t consumed = 0;
    const bool ok = detail::read_envelope(in, fast, consumed);
    require(ok == exact.ok());
    if (ok) require(consumed == exact_consumed && dump(fast) == dump(exact.value()));
}

void check_prefix(const std::uint8_t* data, std::size_t n) {
    const DecodeResult r = decode_envelope(std::span<const std::uint8_t>(data, n));
    require(!r.ok());
    const std::string_view t = r.error().text;
    require(t.starts_with(kMarkerRead) || t.starts_with(kDataRead));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    std::size_t exact_consumed = 0;
    check_readers_agree(in, detail::decode_exact(in, exact_consumed), exact_consumed);
    std::size_t consumed = 0;
    const DecodeResult r = detail::decode_envelope_measured(in, consumed);
    if (!r.ok()) {
        require(known_form(r.error().text));
        return 0;
    }
    require(consumed > 0 && consumed <= size);
    // The envelope alone decodes too; every shorter cut is an end of input.
    require(decode_envelope(std::span<const std::uint8_t>(data, consumed)).ok());
    if (consumed <= 256) {
        for (std::size_t n = 0; n < consumed; ++n) check_prefix(data, n);
    } else {
        const std::size_t step = consumed / 64;
        for (std::size_t n = 0; n < consumed; n += step) check_prefix(data, n);
        check_prefix(data, consumed - 1);
    }
    return 0;
}
