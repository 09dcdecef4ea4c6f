#pragma once
// The full-screen Terminal over a Backend: frames drawn into a cell buffer, and only what changed
// written out.
#include <functional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "tui/toolkit/backend.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/escapes.hpp"

namespace kestrune::tui {

// The drawing target of one frame: the cell buffer and the full-screen area.
class Frame {
public:
    explicit Frame(Buffer& buffer) : buffer_(buffer) {}
    Rect area() const noexcept { return buffer_.area(); }
    Buffer& buffer() noexcept { return buffer_; }

private:
    Buffer& buffer_;
};

// A full-screen terminal over a Backend. Each draw() checks the size first (a changed size clears the
// screen and the frame is drawn in full), lets the caller fill a fresh buffer, writes the cells that
// differ from the previous frame, hides the cursor and flushes. Releasing it shows the cursor again.
class Terminal {
public:
    using ErrorSink = std::function<void(const std::string&)>;

    // Queries the size. Until clear() or the first draw clears it, the screen's content counts as
    // unknown. `errors` receives the line written when the cursor cannot be shown again on
    // release; by default it goes to standard error. With ColorMode::None frames are written without
    // colours.
    static Result<Terminal> create(Backend& backend, ErrorSink errors = {}, ColorMode colors = ColorMode::Named);

    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&&) = delete;
    Terminal(const Terminal&) = delete;
    ~Terminal();

    // Clears the screen; the next draw writes every cell that is not blank.
    Result<void> clear();

    // Draws one frame: fn(Frame&) fills a blank buffer of the current size.
    template <class Fn>
    Result<void> draw(Fn&& fn) {
        if (auto r = begin_frame(); !r) return r;
        Frame frame(next_);
        std::forward<Fn>(fn)(frame);
        return end_frame();
    }

    // Shows the cursor again now; "Failed to show the cursor: {}" goes to the error sink on failure.
    // The destructor calls it when it was not called.
    void release() noexcept;

private:
    Terminal(Backend& backend, Size size, ErrorSink errors, ColorMode colors);
    Result<void> begin_frame();
    Result<void> end_frame();

    Backend* backend_;
    ErrorSink errors_;
    ColorMode colors_;
    bool released_ = false;
    bool redraw_ = true;  // the screen's content is unknown: at first, and after a failed write
    Buffer current_;      // what the terminal shows
    Buffer next_;         // what the frame being drawn builds
    std::string out_;
};

}  // namespace kestrune::tui
