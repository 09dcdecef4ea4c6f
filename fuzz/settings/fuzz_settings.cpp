// The settings file is read from disk as it is; any text must parse or be refused without harm, and
// whatever parses must survive a write and a read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = kestrune::config::parse_settings(text);
    if (!parsed) return 0;
    auto again = kestrune::config::parse_settings(kestrune::config::compose_settings(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
}
