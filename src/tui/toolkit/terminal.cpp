/*
 * Draws by double buffering, with redraw_ as the state the steps share. begin_frame() reads the
 * size and, when it changed or the screen's content is unknown, resizes both buffers and starts
 * the output with a clear. The caller then fills next_. end_frame() appends the cells that differ
 * from current_, hides the cursor, swaps the buffers, writes and flushes. redraw_ is set before
 * every write and cleared only after a successful flush, so a failed write makes the next frame
 * clear and draw in full. release() shows the cursor at most once.
 */
#include "tui/toolkit/terminal.hpp"

#include <cstdio>

#include "tui/toolkit/output.hpp"

namespace kestrune::tui {

Terminal::Terminal(Backend& backend, Size size, ErrorSink errors, ColorMode colors)
    : backend_(&backend),
      errors_(std::move(errors)),
      colors_(colors),
      current_(Rect{0, 0, size.width, size.height}),
      next_(Rect{0, 0, size.width, size.height}) {
    // An empty sink is replaced, so release() has somewhere to report its failure.
    if (!errors_) errors_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

Result<Terminal> Terminal::create(Backend& backend, ErrorSink errors, ColorMode colors) {
    auto size = backend.size();
    if (!size) return std::move(size).error();
    return Terminal(backend, *size, std::move(errors), colors);
}

// The moved-from object keeps a null backend, so its destructor's release() returns at once and
// only the new owner shows the cursor.
Terminal::Terminal(Terminal&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)),
      errors_(std::move(other.errors_)),
      colors_(other.colors_),
      released_(other.released_),
      redraw_(other.redraw_),
      current_(std::move(other.current_)),
      next_(std::move(other.next_)),
      out_(std::move(other.out_)) {}

Terminal::~Terminal() { release(); }

void Terminal::release() noexcept {
    if (!backend_ || released_) return;
    released_ = true;
    try {
        auto r = backend_->write(kShowCursor);
        if (r) r = backend_->flush();
        if (!r && errors_) errors_("Failed to show the cursor: " + r.error().message);
    } catch (...) {
        // nothing sensible is left to do while the terminal is being let go
    }
}

Result<void> Terminal::clear() {
    current_.reset();
    redraw_ = true;  // until the clear is known to have reached the screen
    if (auto r = backend_->write(kClearScreen); !r) return r;
    if (auto r = backend_->flush(); !r) return r;
    redraw_ = false;
    return {};
}

Result<void> Terminal::begin_frame() {
    auto size = backend_->size();
    if (!size) return std::move(size).error();
    const Rect area{0, 0, size->width, size->height};
    out_.clear();
    if (!(area == current_.area()) || redraw_) {
        current_.resize(area);
        next_.resize(area);
        out_ += kClearScreen;
        redraw_ = true;
    } else {
        next_.reset();
    }
    return {};
}

Result<void> Terminal::end_frame() {
    append_diff(out_, current_, next_, colors_);
    out_ += kHideCursor;
    std::swap(current_, next_);
    // Set before writing: if the write or flush fails, the next begin_frame() clears the screen
    // instead of diffing against a current_ the terminal never received.
    redraw_ = true;
    if (auto r = backend_->write(out_); !r) return r;
    if (auto r = backend_->flush(); !r) return r;
    redraw_ = false;
    return {};
}

}  // namespace kestrune::tui
