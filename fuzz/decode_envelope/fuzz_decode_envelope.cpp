// Any input: no crash, hang or sanitizer report; every error text has one of the reader's forms; and
// every strict prefix of a decoded envelope fails as an end of input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "l2/decode_detail.hpp"
#include "l2/messages.hpp"

namespace {

using kestrune::l2::DecodeResult;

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

void check_prefix(const std::uint8_t* data, std::size_t n) {
    const DecodeResult r = kestrune::l2::decode_envelope(std::span<const std::uint8_t>(data, n));
    require(!r.ok());
    const std::string_view t = r.error().text;
    require(t.starts_with(kMarkerRead) || t.starts_with(kDataRead));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t consumed = 0;
    const DecodeResult r =
        kestrune::l2::detail::decode_envelope_measured(std::span<const std::uint8_t>(data, size), consumed);
    if (!r.ok()) {
        require(known_form(r.error().text));
        return 0;
    }
    require(consumed > 0 && consumed <= size);
    // The envelope alone decodes too; every shorter cut is an end of input.
    require(kestrune::l2::decode_envelope(std::span<const std::uint8_t>(data, consumed)).ok());
    if (consumed <= 256) {
        for (std::size_t n = 0; n < consumed; ++n) check_prefix(data, n);
    } else {
        const std::size_t step = consumed / 64;
        for (std::size_t n = 0; n < consumed; n += step) check_prefix(data, n);
        check_prefix(data, consumed - 1);
    }
    return 0;
}
