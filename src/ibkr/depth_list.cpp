/*
 * Turns TWS's positional depth rows into book changes so that the position-keyed book stays equal
 * to each side's list. apply checks the row, edits the side's list as TWS does, then calls emit
 * for every position whose contents changed. emit reads the list after the edit, so each edit
 * comes before its emits. clear emits deletes for each held position, then empties both sides.
 */
#include "ibkr/depth_list.hpp"

#include <utility>

#include "feed/records.hpp"
#include "ibkr_client/wire.hpp"

namespace kestrune::ibkr {

void DepthList::emit(const std::vector<Row>& list, feed::Side s, std::size_t position,
                     std::vector<feed::DepthUpdate>& out, feed::DepthOperation op) {
    feed::DepthUpdate u;
    u.side = s;
    u.position = static_cast<std::int32_t>(position);
    // The delete default covers a position past the list's end and a row still missing its price
    // or size.
    u.operation = feed::DepthOperation::Delete;
    if (position < list.size()) {
        const Row& r = list[position];
        if (r.price && r.size) {
            u.operation = op;
            u.exchange = r.exchange;
            u.price = *r.price;
            u.size = feed::saturating_i64(*r.size);  // 0 removes the row from the book
        }
    }
    out.push_back(std::move(u));
}

void DepthList::apply(const ibkr_client::DepthRow& row, std::vector<feed::DepthUpdate>& out) {
    if (row.side != 0 && row.side != 1) return;
    if (row.operation < 0 || row.operation > 2) return;
    if (row.position < 0 || static_cast<std::size_t>(row.position) >= rows_) return;
    const feed::Side s = row.side == 1 ? feed::Side::Bid : feed::Side::Ask;
    auto& l = list(s);
    const auto p = static_cast<std::size_t>(row.position);
    Row incoming{row.level2 ? row.market_maker : std::string(), row.price, row.size};

    if (row.operation == 2) {
        if (p >= l.size()) return;
        l.erase(l.begin() + static_cast<std::ptrdiff_t>(p));
        // Example: with 3 rows, deleting position 0 leaves 2. Positions 0 and 1 are sent again
        // with their shifted rows, and position 2 goes as a delete.
        for (std::size_t i = p; i <= l.size(); ++i) emit(l, s, i, out);  // the last emit clears the old end
        return;
    }
    // An update inside the list merges into the row it replaces. An update past the end falls
    // through to the padding path below.
    if (row.operation == 1 && p < l.size()) {
        Row& r = l[p];
        r.exchange = std::move(incoming.exchange);
        if (incoming.price) r.price = incoming.price;
        if (incoming.size) r.size = incoming.size;
        emit(l, s, p, out);
        return;
    }
    const auto op = row.operation == 0 ? feed::DepthOperation::Insert : feed::DepthOperation::Update;
    if (p >= l.size()) {
        // Past the end: the rows between stay empty until TWS fills them.
        l.resize(p);
        l.push_back(std::move(incoming));
        emit(l, s, p, out, op);
        return;
    }
    l.insert(l.begin() + static_cast<std::ptrdiff_t>(p), std::move(incoming));
    // Once the list is full, the old last row is dropped. The loop below sends every position from
    // p on again, so no stale row stays in the book.
    if (l.size() > rows_) l.pop_back();  // pushed past the subscribed rows
    // Only an insert inside the list reaches this point.
    emit(l, s, p, out, feed::DepthOperation::Insert);
    for (std::size_t i = p + 1; i < l.size(); ++i) emit(l, s, i, out);
}

void DepthList::clear(std::vector<feed::DepthUpdate>& out) {
    for (feed::Side s : {feed::Side::Bid, feed::Side::Ask}) {
        auto& l = list(s);
        // Emitting against an empty list always gives a delete, one for each position this side's
        // list held.
        for (std::size_t i = 0; i < l.size(); ++i) emit({}, s, i, out);
        l.clear();
    }
}

}  // namespace kestrune::ibkr
