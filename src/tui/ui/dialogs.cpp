/*
 * Draws the three dialog overlays into a buffer. Each dialog builds its lines, then draw_box
 * places a box of the given size on the screen, clears it and renders the lines as a paragraph
 * inside a titled border. render_overlay picks the dialog from the mode's alternative and draws
 * nothing for NormalMode. The settings dialog marks the focused field with a trailing underscore
 * and yellow text. It shows the API key, and any api_key parameter of the two URLs, only as
 * asterisks.
 */
#include "tui/ui/dialogs.hpp"

#include "tui/toolkit/layout.hpp"
#include "tui/toolkit/paragraph.hpp"
#include "tui/toolkit/text.hpp"

namespace kestrune::ui {
namespace {

using tui::Color;
using tui::fg;
using tui::Line;
using tui::Span;

// The box is cleared first so that cells the paragraph leaves blank don't keep what the main view
// drew there. `color` styles both the title and the border, while `text_style` applies to the body
// lines.
void draw_box(tui::Buffer& buf, tui::Rect screen, std::uint16_t w, std::uint16_t h, const char* title, Color color,
              std::vector<Line> lines, tui::Style text_style = {}) {
    const tui::Rect box = tui::popup_area(screen, w, h);
    buf.clear(box);
    tui::Paragraph p;
    p.block = tui::Block{Line(title, tui::bold(color)), fg(color)};
    p.lines = std::move(lines);
    p.style = text_style;
    p.render(box, buf);
}

Line key_line(const char* keys, const char* what) {
    return Line({Span(keys, fg(Color::Cyan)), Span(what, fg(Color::White))});
}

// One character of the key per asterisk; the key itself never reaches the screen.
std::string masked(const std::string& text) {
    // decode_next moves pos past one whole encoded character, so a multi-byte UTF-8 character
    // yields a single asterisk; e.g. "ab" followed by a two-byte letter (4 bytes) gives "***".
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        tui::decode_next(text, pos);
        out.push_back('*');
    }
    return out;
}

// A relay URL may carry the key as its api_key parameter; the dialog shows that value masked as well.
std::string masked_url(const std::string& url) {
    static constexpr std::string_view kParam = "api_key=";
    std::string out;
    std::size_t pos = 0;
    while (pos < url.size()) {
        const std::size_t at = url.find(kParam, pos);
        if (at == std::string::npos) break;
        const std::size_t value = at + kParam.size();
        // Everything from pos through the '=' is copied as it stands, whether or not this match
        // turns out to be a parameter.
        out.append(url, pos, value - pos);
        pos = value;
        // e.g. in "?x_api_key=v" the match follows '_', so v is not masked and the search resumes
        // just after the "=".
        if (at == 0 || (url[at - 1] != '?' && url[at - 1] != '&')) continue;  // only inside another name
        // The value runs to the next '&' or '#', or to the end of the URL; e.g. "?api_key=abc&y=1"
        // becomes "?api_key=***&y=1".
        std::size_t end = url.find_first_of("&#", value);
        if (end == std::string::npos) end = url.size();
        out += masked(url.substr(value, end - value));
        pos = end;
    }
    // Copies the tail after the last match, or the whole URL when "api_key=" never appears.
    out.append(url, pos, std::string::npos);
    return out;
}

// The field is focused when form.focus equals its index. The focused field gets '_' appended as a
// cursor and yellow text; others are white, and the label is gray.
Line field_line(const char* label, const SettingsForm& form, SettingsForm::Field f, std::string value) {
    const bool focused = form.focus == static_cast<std::size_t>(f);
    if (focused) value += "_";
    return Line({Span(label, fg(Color::Gray)), Span(std::move(value), fg(focused ? Color::Yellow : Color::White))});
}

}  // namespace

// Any acting key closes this dialog, since handle_key in HelpMode only switches back to
// NormalMode.
void render_help(tui::Buffer& buf, tui::Rect screen) {
    std::vector<Line> lines;
    lines.emplace_back("");
    lines.push_back(key_line("  /  s", "    Change symbol"));
    lines.push_back(key_line("  +  =", "    Increase depth"));
    lines.push_back(key_line("  -   ", "    Decrease depth"));
    lines.push_back(key_line("  l   ", "    Toggle LULD bands"));
    lines.push_back(key_line("  c   ", "    Toggle price chart"));
    lines.push_back(key_line("  o   ", "    Settings"));
    lines.push_back(key_line("  ?  h", "    This help"));
    lines.push_back(key_line("  q   ", "    Quit"));
    lines.emplace_back("");
    lines.emplace_back("    Press any key to close", fg(Color::Gray));
    lines.emplace_back("");
    draw_box(buf, screen, 36, 17, " Keybindings ", Color::Cyan, std::move(lines));
}

// Only the drawn text is masked: the form keeps the clear values, so typing, Backspace and saving
// all work on the real key and URLs.
void render_settings(tui::Buffer& buf, tui::Rect screen, const SettingsForm& form) {
    using F = SettingsForm;
    std::vector<Line> lines;
    lines.emplace_back("");
    Line protocol = field_line("  Protocol   ", form, F::Protocol, form[F::Protocol]);
    protocol.spans.emplace_back("  (ws/quic/direct)", fg(Color::DarkGray));
    lines.push_back(std::move(protocol));
    lines.push_back(field_line("  Remote URL ", form, F::Remote, masked_url(form[F::Remote])));
    lines.push_back(field_line("  QUIC URL   ", form, F::QuicUrl, masked_url(form[F::QuicUrl])));
    lines.emplace_back("");
    lines.push_back(field_line("  IBKR Host  ", form, F::Host, form[F::Host]));
    lines.push_back(field_line("  IBKR Port  ", form, F::Port, form[F::Port]));
    lines.emplace_back("");
    lines.push_back(field_line("  API Key    ", form, F::ApiKey, masked(form[F::ApiKey])));
    lines.emplace_back("");
    lines.emplace_back("  Tab: next field   Enter: save   Esc: cancel", fg(Color::DarkGray));
    lines.emplace_back("");
    draw_box(buf, screen, 64, 17, " Settings ", Color::Yellow, std::move(lines));
}

// The '_' stands for the cursor. The text is shown as stored, and symbol_key has already
// uppercased its ASCII letters.
void render_symbol_dialog(tui::Buffer& buf, tui::Rect screen, const std::string& input) {
    std::vector<Line> lines;
    lines.emplace_back(" Symbol: " + input + "_ ");
    draw_box(buf, screen, 34, 3, " Change Symbol ", Color::Yellow, std::move(lines), fg(Color::White));
}

// The branches test HelpMode, SettingsMode and SymbolInputMode; NormalMode matches none of them
// and leaves the buffer untouched.
void render_overlay(tui::Buffer& buf, tui::Rect screen, const UiMode& mode) {
    if (std::holds_alternative<HelpMode>(mode)) {
        render_help(buf, screen);
    } else if (const auto* s = std::get_if<SettingsMode>(&mode)) {
        render_settings(buf, screen, s->form);
    } else if (const auto* sym = std::get_if<SymbolInputMode>(&mode)) {
        render_symbol_dialog(buf, screen, sym->text);
    }
}

}  // namespace kestrune::ui
