#pragma once
// TWS depth as TWS keeps it: each side is a list of at most `rows` rows, where an insert at a position
// moves the rows from there down one place (the last falls off), a delete moves the later rows up and
// an update replaces. The book keys rows by position alone, so every list operation becomes the
// position-keyed changes that leave the book equal to the list: a shift re-sends each moved row.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed/records.hpp"
#include "ibkr_client/messages.hpp"

namespace kestrune::ibkr {

class DepthList {
public:
    struct Row {
        std::string exchange;
        std::optional<double> price;  // nothing: TWS has not given one yet
        std::optional<double> size;
        bool operator==(const Row&) const = default;
    };

    // Longest list kept whatever was subscribed: a position is TWS's word, and padding to it costs memory.
    static constexpr std::size_t kMaxRows = 1000;

    // rows: the subscribed number of rows; 0 or less bounds nothing but kMaxRows.
    explicit DepthList(std::int32_t rows)
        : rows_(rows <= 0 ? kMaxRows : std::min(static_cast<std::size_t>(rows), kMaxRows)) {}

    // Applies one row from TWS and appends the book changes it makes to `out`. A position outside
    // 0..rows-1, an unknown side or operation changes nothing. An update or insert past the end pads the
    // list with empty rows. An unknown price or size keeps the row's previous one (an insert has none).
    // Rows without both a price and a size are not in the book.
    void apply(const ibkr_client::DepthRow& row, std::vector<feed::DepthUpdate>& out);

    // Empties both sides, appending a delete for every position the book holds.
    void clear(std::vector<feed::DepthUpdate>& out);

    const std::vector<Row>& side(feed::Side s) const { return s == feed::Side::Bid ? bids_ : asks_; }

private:
    std::vector<Row>& list(feed::Side s) { return s == feed::Side::Bid ? bids_ : asks_; }
    // The book change that makes `position` show list[position] (or nothing): `op` when the row is
    // shown, a delete when not.
    static void emit(const std::vector<Row>& list, feed::Side s, std::size_t position,
                     std::vector<feed::DepthUpdate>& out, feed::DepthOperation op = feed::DepthOperation::Update);

    std::size_t rows_;
    std::vector<Row> bids_;
    std::vector<Row> asks_;
};

}  // namespace kestrune::ibkr
