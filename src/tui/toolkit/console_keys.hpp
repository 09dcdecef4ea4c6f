#pragma once
// The Windows console's key records as the bytes a terminal sends for the same keys, so one decoder
// (keys.hpp) serves both platforms. Pure logic on plain values, built and tested on every platform; the
// console backend copies each KEY_EVENT_RECORD into a ConsoleKey.
#include <cstdint>
#include <string>

namespace kestrune::tui {

// The fields of a console key record that matter, with the console's own numbers.
struct ConsoleKey {
    bool down = true;
    std::uint16_t repeat = 1;
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    char16_t unit = 0;  // one UTF-16 code unit: a character beyond the BMP takes two records
    std::uint32_t control_state = 0;
};

// The console's virtual-key codes and control-state flags used here.
namespace console {
inline constexpr std::uint16_t kTab = 0x09, kEscape = 0x1B, kPageUp = 0x21, kPageDown = 0x22, kEnd = 0x23, kHome = 0x24,
                               kLeft = 0x25, kUp = 0x26, kRight = 0x27, kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E,
                               kF1 = 0x70, kF12 = 0x7B;
inline constexpr std::uint32_t kRightAlt = 0x01, kLeftAlt = 0x02, kRightCtrl = 0x04, kLeftCtrl = 0x08, kShift = 0x10,
                               kEnhanced = 0x100;
}  // namespace console

// Turns records into terminal bytes; keeps the first half of a surrogate pair until the second comes.
class ConsoleKeyReader {
public:
    // The bytes of one record, to be fed once per repeat; empty for a release, a lone modifier or the
    // first half of a pair.
    std::string bytes_of(const ConsoleKey& key);

private:
    char16_t high_surrogate_ = 0;
};

}  // namespace kestrune::tui
