/*
 * Tracks the depth positions each side holds so that a new connection can clear them. note mirrors
 * each update on its way to the book, and take_deletes turns the held positions into deletes and
 * empties both sides.
 */
#include "relay/book_rows.hpp"

#include "book/book.hpp"

namespace kestrune::relay {

void BookRows::note(const feed::DepthUpdate& update) {
    auto& held = update.side == feed::Side::Bid ? bids_ : asks_;
    if (update.operation == feed::DepthOperation::Delete || update.size == 0) {
        held.erase(update.position);
    } else if (held.size() < book::kMaxBookRows || held.contains(update.position)) {
        held.insert(update.position);
    }
}

void BookRows::take_deletes(std::vector<feed::DepthUpdate>& out) {
    for (const feed::Side side : {feed::Side::Bid, feed::Side::Ask}) {
        auto& held = side == feed::Side::Bid ? bids_ : asks_;
        // Reserves room once per side; the set has no fixed order, so the deletes come out in no
        // particular order.
        out.reserve(out.size() + held.size());
        for (const std::int32_t position : held) {
            feed::DepthUpdate gone;
            gone.position = position;
            gone.side = side;
            gone.operation = feed::DepthOperation::Delete;
            out.push_back(std::move(gone));
        }
        held.clear();
    }
}

}  // namespace kestrune::relay
