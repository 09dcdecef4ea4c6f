// Outside text and terminal input through the toolkit: nothing may crash, sanitised text must be clean
// UTF-8 without controls, and the bytes sent to the terminal may carry no escape but the writer's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tui/toolkit/block.hpp"
#include "tui/toolkit/chart.hpp"
#include "tui/toolkit/keys.hpp"
#include "tui/toolkit/output.hpp"
#include "tui/toolkit/paragraph.hpp"
#include "tui/toolkit/text.hpp"

using namespace kestrune::tui;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_clean(const std::string& s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        const char32_t cp = decode_next(s, pos);
        check(!is_control(cp));
        if (cp == kReplacementChar) check(s.compare(start, pos - start, "\xEF\xBF\xBD") == 0);
    }
}

// Every ESC must open one of the writer's CSI sequences; no other control byte may appear.
void check_terminal_bytes(const std::string& out) {
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        if (b == 0x1b) {
            check(i + 1 < out.size() && out[i + 1] == '[');
            std::size_t j = i + 2;
            while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == '?')) ++j;
            check(j < out.size() && std::string_view("HCmJlh").find(out[j]) != std::string_view::npos);
            i = j;
            continue;
        }
        check(b >= 0x20 && b != 0x7f);
        text.push_back(out[i]);
    }
    check_clean(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string clean = sanitize(in);
    check_clean(clean);
    check(sanitize(clean) == clean);
    check(display_width(clean) == display_width(in));
    (void)to_upper_unicode(in);
    (void)trim_unicode(in);

    // Keys, with the input split at a point the first byte chooses.
    KeyDecoder decoder;
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    decoder.feed(in.substr(0, cut));
    decoder.feed(in.substr(cut));
    decoder.input_drained();
    while (decoder.next()) {
    }

    // The text drawn as a paragraph and a chart over a small screen, then diffed.
    Buffer prev(Rect{0, 0, 17, 5});
    prev.set_string(3, 1, in.substr(cut), fg(Color::Red), 17);
    Buffer next(Rect{0, 0, 17, 5});
    Paragraph{{Line(std::string(in)), Line(std::string(in.substr(cut)), bold(Color::Cyan))},
              Block{Line(std::string(in.substr(0, cut))), fg(Color::Gray)},
              {}}
        .render(next.area(), next);
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i + 16 <= size; i += 16) {
        double x, y;
        std::memcpy(&x, data + i, 8);
        std::memcpy(&y, data + i + 8, 8);
        points.emplace_back(x, y);
    }
    Chart{
        {Dataset{points, fg(Color::Cyan)}}, Axis{-10, 10, {}, {}}, Axis{-1e300, 1e300, {Span(std::string(in))}, {}}, {}}
        .render(Rect{8, 1, 9, 4}, next);
    for (const auto& c : next.cells()) check_clean(c.symbol);
    std::string out;
    append_diff(out, prev, next);
    check_terminal_bytes(out);
    return 0;
}
