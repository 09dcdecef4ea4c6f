#pragma once
// The positions a relay feed's depth records hold in the cycle's book, per side. The book keeps a row
// until an update removes its position, and a relay's new connection sends rows for its own positions
// only, so the rows of an earlier connection would stay beside them: they are taken out with one
// delete each, as the direct feed does when TWS resets its depth.
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "feed/records.hpp"

namespace kestrune::relay {

class BookRows {
public:
    // Follows the book's rule for an update on its way there: an insert or update of a size other than
    // 0 holds its position, anything else frees it. A new position on a side already holding the
    // book's most rows stays unheld, as the book refuses it.
    void note(const feed::DepthUpdate& update);

    // Appends a delete for every held position; none is held afterwards.
    void take_deletes(std::vector<feed::DepthUpdate>& out);

    bool empty() const noexcept { return bids_.empty() && asks_.empty(); }

private:
    boost::unordered_flat_set<std::int32_t> bids_;
    boost::unordered_flat_set<std::int32_t> asks_;
};

}  // namespace kestrune::relay
