#pragma once
// The one delivery of a feed task's records to its channels, for every transport. A dispatch table is
// the set of `route(record, senders)` overloads for one kind of senders: for each kind of record its
// entry names the channel, and both the send without waiting and the waiting send come from it.
// Records go in order; each goes in without waiting while its channel has room, and only a full
// channel waits, so a busy feed pays no coroutine. The first record whose receiver is gone ends the
// delivery, and its entry tells whether that ends the feed's task.
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "feed/records.hpp"
#include "relay/book_rows.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::relay {

// One record's entry in a table.
template <class T>
struct Route {
    const runtime::Sender<T>& tx;
    T& item;
    bool ends_task = true;     // when the receiver is gone
    BookRows* rows = nullptr;  // depth records only: noted here on their try, the one each record gets
};

// The table of a feed with a single channel, as each broker stream has: every record goes there.
template <class T>
Route<T> route(T& record, const runtime::Sender<T>& tx) {
    return {tx, record};
}

namespace detail {

template <class>
inline constexpr bool kIsVariant = false;
template <class... A>
inline constexpr bool kIsVariant<std::variant<A...>> = true;

// Calls `f` with the table's entry for `record`, a variant's alternative or the record itself.
template <class Record, class Table, class F>
decltype(auto) with_route(Record& record, Table& table, F&& f) {
    if constexpr (kIsVariant<Record>) return std::visit([&table, &f](auto& r) { return f(route(r, table)); }, record);
    else return f(route(record, table));
}

// Full: records[next]'s channel had no room; otherwise whether a gone receiver ends the task.
struct Tried {
    runtime::TrySend status;
    bool ends_task;
};

template <class T>
Tried try_route(const Route<T>& e) {
    if constexpr (std::is_same_v<T, feed::DepthUpdate>) {
        if (e.rows != nullptr) e.rows->note(e.item);
    }
    return {e.tx.try_send(e.item), e.ends_task};
}

// The waiting send of the record a try found its channel full for; false when its receiver is gone.
template <class T>
runtime::Task<bool> send_route(Route<T> e) {
    const auto sent = co_await e.tx.send(std::move(e.item));
    co_return sent.ok();
}

}  // namespace detail

// Sends from records[next] without waiting. Nothing when the channel of records[next] is full (that
// record untouched, `next` at it); else `next` is records.size() when all went, or at the record whose
// receiver is gone, and the result tells whether that ends the task.
template <class Record, class Table>
std::optional<bool> try_deliver(std::vector<Record>& records, std::size_t& next, Table& table) {
    for (; next < records.size(); ++next) {
        const detail::Tried r =
            detail::with_route(records[next], table, [](const auto& e) { return detail::try_route(e); });
        if (r.status == runtime::TrySend::Full) return std::nullopt;
        if (r.status == runtime::TrySend::Closed) return r.ends_task;
    }
    return false;
}

// Goes on from records[next], waiting on a full channel; `next` as for try_deliver. The caller keeps
// `records`, `next` and `table` until it completes.
template <class Record, class Table>
runtime::Task<bool> deliver(std::vector<Record>& records, std::size_t& next, Table& table) {
    for (;;) {
        if (auto done = try_deliver(records, next, table)) co_return *done;
        auto& record = records[next];
        if (!co_await detail::with_route(record, table, [](auto e) { return detail::send_route(e); }))
            co_return detail::with_route(record, table, [](const auto& e) { return e.ends_task; });
        ++next;
    }
}

}  // namespace kestrune::relay
