#pragma once
// A MessagePack reader of our own, not msgpack-cxx: the relay format tells integer forms apart
// (positive fixint, uint 8 and uint 64 name tags and fields; uint 16, uint 32 and the int forms do
// not), counts extension values against the nesting budget, reports an end of input before a value
// apart from one inside a value, and must not trust declared counts. msgpack-cxx folds the integer
// forms together, has no budget for extensions and allocates from a declared count.
//
// One bounds-checked cursor over the payload; a value is either a scalar read whole into a Head or a
// container whose children the caller reads next. skip_value walks nested containers with a fixed
// stack of remaining counts instead of recursion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "l2/messages.hpp"

namespace kestrune::l2::mp {

// Entering a container at this level fails; the envelope map is level 1.
inline constexpr unsigned kDepthBudget = 1024;

enum class Kind : std::uint8_t { Nil, Bool, UInt, Int, Float32, Float64, Str, Bin, Array, Map, Ext };

// One value as far as its marker reaches: a scalar whole, a container's count, an extension's body.
// Kept small and cheap to set up, as every kept entry holds one; Cursor::head fills what its kind uses.
struct Head {
    Kind kind;
    std::uint8_t marker;
    bool boolean;
    std::int8_t ext_type;
    union {
        std::uint64_t u;      // UInt
        std::int64_t i;       // Int (the int 8..64 forms and negative fixint)
        double f;             // Float32 (widened) and Float64
        std::uint64_t count;  // Array elements, Map entries
    };
    std::span<const std::uint8_t> bytes;  // Str, Bin and Ext bodies, still inside the payload
};

inline bool is_container(const Head& h) noexcept {
    return h.kind == Kind::Array || h.kind == Kind::Map || h.kind == Kind::Ext;
}

// Positive fixint, uint 8 and uint 64: the only forms that select a variant or a field by index.
inline bool is_index_form(const Head& h) noexcept {
    return h.kind == Kind::UInt && (h.marker <= 0x7f || h.marker == 0xcc || h.marker == 0xcf);
}

// True for str and bin whose bytes are exactly `text`.
inline bool bytes_equal(const Head& h, std::string_view text) noexcept {
    if ((h.kind != Kind::Str && h.kind != Kind::Bin) || h.bytes.size() != text.size()) return false;
    // Names are a few bytes long: a plain loop beats a call to memcmp.
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (h.bytes[k] != static_cast<std::uint8_t>(text[k])) return false;
    }
    return true;
}

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> in) noexcept
        : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
    const std::uint8_t* position() const noexcept { return p_; }
    // The next marker byte, or nothing at the end of input.
    std::optional<std::uint8_t> peek() const noexcept {
        if (p_ == end_) return std::nullopt;
        return *p_;
    }

    // Reads one head: the marker-read text at the end of input, the marker text for 0xc1, the
    // data-read text when the input ends inside a number, a length or a body.
    [[nodiscard]] bool head(Head& out, DecodeError& err) noexcept;

private:
    [[nodiscard]] bool take(std::size_t n, const std::uint8_t*& out, DecodeError& err) noexcept;
    [[nodiscard]] bool uint_be(std::size_t n, std::uint64_t& out, DecodeError& err) noexcept;
    [[nodiscard]] bool body(Head& out, std::size_t n, DecodeError& err) noexcept;

    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// Reads one complete value, nested containers included, checking the encoding and the nesting budget;
// parent_level is the level of the container that holds the value (1 for an envelope entry). The
// value's own head goes to `first` when given: for a scalar that is the whole value.
[[nodiscard]] bool skip_value(Cursor& c, unsigned parent_level, DecodeError& err, Head* first = nullptr) noexcept;

// Our wording of a value for error texts, e.g. `integer 7`, `text "bid"`, `binary data`.
std::string describe(const Head& h);
// The marker's name for the marker text, with the length or count of a fixed-length form.
std::string marker_name(std::uint8_t marker);

// The error texts every reading fault uses.
DecodeError marker_read_error();
DecodeError data_read_error();
DecodeError marker_error(std::uint8_t marker);
DecodeError depth_error();
DecodeError invalid_type(const Head& h, std::string_view expected);
DecodeError invalid_value(const Head& h, std::string_view expected);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
DecodeError invalid_length(std::uint64_t n, std::string_view expected);
DecodeError invalid_utf8(const Utf8Fault& fault);

}  // namespace kestrune::l2::mp
