/*
 * Runs the socket reader of a Connection and delivers decoded TWS messages to the requests they
 * belong to. read_loop alternates between draining complete frames from the decoder and reading
 * more bytes from the socket. Each payload is decoded and routed, and the resulting events are
 * staged per request id. The staged events are then handed to each request's channel in batches.
 * Errors tied to an open request go to that request, connectivity codes go to every open request,
 * and other notices and errors are only logged. The loop ends on a bad frame or a read error, and
 * the connection is then closed.
 */
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "ibkr_client/connection.hpp"

// The reader: frames from the socket, decoded and routed by request id into each request's channel.
namespace kestrune::ibkr_client::detail {

namespace {

bool is_notice(std::int32_t code) { return code >= 2100 && code <= 2199; }

// Farm and server notices that say data stopped flowing; the other notices say it flows again.
bool is_broken_notice(std::int32_t code) { return code == 2103 || code == 2105 || code == 2110 || code == 2157; }

}  // namespace

runtime::Task<void> Connection::read_loop(std::shared_ptr<Connection> self) {
    std::vector<Staged> staged;
    std::size_t staged_count = 0;
    for (;;) {
        std::string bad_frame;
        for (;;) {
            // next() yields one of three things: an error for a bad frame, an empty optional when
            // no complete frame is buffered, or a payload.
            auto next = self->decoder.next();
            if (!next) {
                bad_frame = std::move(next.error().message);
                break;
            }
            if (!next->has_value()) break;
            try {
                const std::string_view payload = **next;
                // An exception from decoding or routing skips only this message; the loop goes on
                // with the next frame.
                staged_count += self->stage_payload(payload, staged);
            } catch (const std::exception& e) {
                log::debug(kTarget, "Skipped a TWS message: {}", e.what());
            }
            // Handing over once kRequestQueueCapacity events are staged bounds the staging while a
            // large buffer is drained. The await may suspend until consumers take their events,
            // which holds back further reading.
            if (staged_count >= kRequestQueueCapacity) {
                co_await hand_over(staged);
                staged_count = 0;
            }
        }
        // Staged events are delivered before the loop closes or reads again, so nothing already
        // decoded is lost on a bad frame.
        co_await hand_over(staged);
        staged_count = 0;
        if (!bad_frame.empty()) {
            log::error(kTarget, "Closing the TWS connection: {}", bad_frame);
            break;
        }
        if (self->gather.due() && self->is_open()) {
            // Let what trickles in gather for a moment rather than wake for every message of a
            // slow stream; close() cuts it short. The mark keeps the packets from waking the thread.
            runtime::set_receive_low_water(self->socket, runtime::kGatherLowWater);
            (void)co_await self->gather.async_wait(use_nothrow);
            runtime::set_receive_low_water(self->socket, 1);
        }
        auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(self->read_buffer_), use_nothrow);
        // The second argument tells gather whether the read came back short of a full buffer.
        self->gather.read_done(n, n < self->read_buffer_.size());
        if (ec) {
            // After close() a failing read is expected, so it is not logged.
            if (self->is_open()) {
                if (ec == asio::error::eof) log::warn(kTarget, "TWS closed the connection");
                else log::error(kTarget, "Reading from TWS failed: {}", ec.message());
            }
            break;
        }
        self->decoder.feed(std::string_view(self->read_buffer_.data(), n));
    }
    // Every exit from the loop closes the connection, which ends every open request.
    self->close();
}

runtime::Task<void> Connection::hand_over(std::vector<Staged>& staged) {
    for (auto& s : staged) {
        // Each request gets its whole batch in one send, awaited in the order the requests were
        // first staged.
        const std::size_t sent = co_await s.req->tx.send_batch(s.events);
        (void)sent;
    }
    staged.clear();
}

std::size_t Connection::stage_payload(std::string_view payload, std::vector<Staged>& staged) {
    auto msg = decode_message(server_version, payload);
    if (!msg) {
        log::debug(kTarget, "Skipped a malformed TWS message: {}", msg.error().message);
        return 0;
    }
    return route(msg.value(), staged);
}

std::size_t Connection::stage(std::int32_t id, Event&& ev, std::vector<Staged>& staged) {
    for (auto& s : staged) {
        // This is a linear search over the requests staged in this round. A request that is
        // already staged skips the lookup in the registry.
        if (s.id == id) {
            s.events.push_back(std::move(ev));
            return 1;
        }
    }
    auto req = find(id);
    // A message for a request that has ended is dropped and adds 0 to staged_count.
    if (!req) {
        log::debug(kTarget, "TWS message for request {}, which is not open", id);
        return 0;
    }
    auto& s = staged.emplace_back(Staged{id, std::move(req), {}});
    s.events.reserve(64);
    s.events.push_back(std::move(ev));
    return 1;
}

std::size_t Connection::route(Incoming& msg, std::vector<Staged>& staged) {
    if (auto* m = std::get_if<ErrorMessage>(&msg)) return on_error(*m, staged);
    if (auto* d = std::get_if<DepthMessage>(&msg)) return stage(d->req_id, Event(std::move(d->row)), staged);
    if (auto* t = std::get_if<MarketDataMessage>(&msg)) return stage(t->req_id, Event(std::move(t->tick)), staged);
    if (auto* b = std::get_if<TickByTickMessage>(&msg)) {
        // A tick-by-tick message without a trade stages nothing.
        return b->trade ? stage(b->req_id, Event(std::move(*b->trade)), staged) : 0;
    }
    if (auto* c = std::get_if<ContractData>(&msg)) {
        // Contract details go boxed in a unique_ptr, so the Event holds a pointer rather than the
        // whole struct.
        return stage(c->req_id, Event(std::make_unique<ContractDetails>(std::move(c->details))), staged);
    }
    if (auto* e = std::get_if<ContractDataEnd>(&msg)) return stage(e->req_id, Event(ContractEndEvent{}), staged);
    // nextValidId, managed accounts and unknown messages carry nothing for a request.
    return 0;
}

std::size_t Connection::on_error(const ErrorMessage& m, std::vector<Staged>& staged) {
    // A negative id means the error is not tied to a request. An id naming no open request falls
    // through to the handling below.
    if (m.id >= 0) {
        if (find(m.id)) {
            return stage(m.id,
                         is_notice(m.code) ? Event(Notice{m.code, m.text})
                                           : Event(ErrorItem{m.code, fmt::format("TWS error {}: {}", m.code, m.text)}),
                         staged);
        }
    }
    std::size_t count = 0;
    if (is_connectivity_code(m.code)) {
        if (m.code == 1100) log::warn(kTarget, "TWS connectivity {}: {}", m.code, m.text);
        else log::info(kTarget, "TWS connectivity {}: {}", m.code, m.text);
        // Every open subscription hears it: its owner decides what the loss or return means.
        std::vector<std::int32_t> open;
        {
            // The ids are copied under the lock, so staging, which looks each id up again, runs
            // after the lock is released.
            std::lock_guard lock(mutex_);
            for (auto& [id, req] : requests_) open.push_back(id);
        }
        // count ends up as the number of open requests that were given the notice.
        for (auto id : open) count += stage(id, Event(Notice{m.code, m.text}), staged);
    } else if (is_notice(m.code)) {
        if (is_broken_notice(m.code)) log::warn(kTarget, "TWS notice {}: {}", m.code, m.text);
        else log::info(kTarget, "TWS notice {}: {}", m.code, m.text);
    } else {
        log::warn(kTarget, "TWS error {} (id {}): {}", m.code, m.id, m.text);
    }
    return count;
}

}  // namespace kestrune::ibkr_client::detail
