/*
 * Writes the alternate-screen escape sequence through the backend and flushes immediately,
 * returning the first failure of write or flush.
 */
#include "tui/toolkit/backend.hpp"

#include "tui/toolkit/escapes.hpp"

namespace kestrune::tui {

Result<void> enter_alternate_screen(Backend& backend) {
    if (auto r = backend.write(kEnterAltScreen); !r) return r;
    return backend.flush();
}

Result<void> leave_alternate_screen(Backend& backend) {
    if (auto r = backend.write(kLeaveAltScreen); !r) return r;
    return backend.flush();
}

}  // namespace kestrune::tui
