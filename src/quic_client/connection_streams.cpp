// The caller's side of the connection, and the incoming streams' messages.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "logging/log.hpp"
#include "quic_client/connection.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

// TLS alert number for no_application_protocol. It is sent when the negotiated ALPN is refused.
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

}  // namespace

// A wake-up may be one already used up by a check of the caller's: every caller looks again.
runtime::Task<void> Connection::wait_change() { co_await wake_.wait(); }

runtime::Task<Result<void>> Connection::handshake() {
    for (;;) {
        // failure_ is checked first, so a connection that has ended never reports a finished
        // handshake.
        if (failure_) co_return Error(*failure_);
        if (handshake_completed_) {
            if (auto alpn = check_alpn(session_.get()); !alpn) {
                ngtcp2_ccerr ccerr;
                ngtcp2_ccerr_default(&ccerr);
                // A refused ALPN closes the connection with this TLS alert as the close code. The
                // caller gets the check's own error.
                ngtcp2_ccerr_set_tls_alert(&ccerr, kAlertNoApplicationProtocol, nullptr, 0);
                end(failed_with_close(alpn.error().message, ccerr));
                co_return std::move(alpn).error();
            }
            co_return Result<void>{};
        }
        co_await wait_change();
    }
}

Result<std::int64_t> Connection::open_bidi_stream() {
    if (failure_) return Error(*failure_);
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) return Error(ngtcp2_strerror(rv));
    // Both sides are created empty here, so write_all and read_exact can find the stream.
    send_[id];
    recv_[id];
    return id;
}

runtime::Task<Result<void>> Connection::write_all(std::int64_t stream, std::string bytes) {
    auto it = send_.find(stream);
    if (it == send_.end()) co_return Error("unknown stream");
    SendStream& out = it->second;
    // The target is taken before the push. For example, a queue ending at 1000 plus 500 new bytes
    // gives 1500. The write is done once sent_offset reaches 1500, which means handed to ngtcp2,
    // not acknowledged.
    const std::uint64_t target = out.queue.end_offset() + bytes.size();
    out.queue.push(std::move(bytes));
    flush();
    std::uint64_t sent = out.queue.sent_offset();
    auto progress_at = std::chrono::steady_clock::now();
    for (;;) {
        if (out.queue.sent_offset() >= target) co_return Result<void>{};
        if (failure_) co_return Error(*failure_);
        if (out.failed) co_return Error("stream stopped by peer");
        // The stall clock restarts whenever any byte went out, so only a stretch with no progress
        // at all gives up.
        if (out.queue.sent_offset() != sent) {
            sent = out.queue.sent_offset();
            progress_at = std::chrono::steady_clock::now();
        }
        if (!co_await wait_progress(stream, progress_at)) co_return Error("stream stalled");
    }
}

runtime::Task<Result<void>> Connection::read_exact(std::int64_t stream, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    bool credited = false;
    auto progress_at = std::chrono::steady_clock::now();
    for (;;) {
        // The entry is looked up again on every pass, since no iterator or reference into recv_ is
        // held across a wait.
        auto it = recv_.find(stream);
        if (it == recv_.end()) co_return Error("unknown stream");
        RecvStream& rs = it->second;
        if (!credited) {
            // A payload may be larger than the stream window: credit what this read still waits for at
            // once instead of a window at a time.
            credited = true;
            const std::size_t buffered = rs.data.size() - rs.pos;
            if (out.size() > buffered && conn_ != nullptr && !closed_ && !failure_ && !rs.fin && !rs.reset) {
                // For example, a 1 MiB read with 100 KiB buffered credits 946176 bytes at once.
                // Those bytes are recorded in prepaid so consumed does not credit them twice.
                const std::uint64_t ahead = out.size() - buffered;
                ngtcp2_conn_extend_max_stream_offset(conn_, stream, ahead);
                rs.prepaid += ahead;
                flush();
            }
        }
        std::size_t take = std::min(rs.data.size() - rs.pos, out.size() - got);
        if (take > 0) {
            std::memcpy(out.data() + got, rs.data.data() + rs.pos, take);
            rs.pos += take;
            got += take;
            if (rs.pos == rs.data.size()) {
                rs.data.clear();
                rs.pos = 0;
            } else if (rs.pos > 65536 && rs.pos > rs.data.size() / 2) {
                rs.data.erase(0, rs.pos);
                rs.pos = 0;
            }
            consumed(rs, stream, take);
            progress_at = std::chrono::steady_clock::now();
        }
        // Completion is checked before reset or fin, so a read already met by buffered bytes
        // succeeds even if the stream has ended.
        if (got == out.size()) co_return Result<void>{};
        if (rs.reset) co_return Error(fmt::format("stream reset by peer: error {}", rs.reset_code));
        if (rs.fin) co_return Error("stream finished early");
        if (failure_) co_return Error(*failure_);
        if (rs.closed) co_return Error("stream closed");
        if (!co_await wait_progress(stream, progress_at)) co_return Error("stream stalled");
    }
}
runtime::Task<bool> Connection::wait_progress(std::int64_t stream, std::chrono::steady_clock::time_point since) {
    // The result of the wait is ignored; the caller loops and checks again. false comes only when
    // the deadline has already passed on entry, so a stall is noticed on the call after the wait.
    const auto deadline = since + limits_.stream_stall_limit;
    if (std::chrono::steady_clock::now() >= deadline) {
        log::warn(log::kQuicClient, "QUIC stream {} made no progress for {} ms; giving up on it", stream,
                  limits_.stream_stall_limit.count());
        co_return false;
    }
    (void)co_await wake_.wait_until(deadline);
    co_return true;
}

void Connection::consumed(RecvStream& rs, std::int64_t stream, std::size_t n) {
    // Bytes credited ahead were paid for already; the rest slides the stream window on. A stream
    // whose end has arrived needs no more window.
    const std::uint64_t ahead = std::min<std::uint64_t>(rs.prepaid, n);
    rs.prepaid -= ahead;
    const std::uint64_t credit = n - ahead;
    if (conn_ == nullptr || closed_ || failure_ || credit == 0 || rs.fin || rs.reset) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, stream, credit);
    flush_soon();
}

void Connection::take_datagrams(std::deque<std::string>& out) {
    // The drop count is logged only when it has changed since the last take.
    if (dropped_datagrams_ != dropped_reported_) {
        dropped_reported_ = dropped_datagrams_;
        log::debug(log::kQuicClient, "QUIC datagram queue full: {} datagrams dropped on this connection",
                   dropped_datagrams_);
    }
    // The queue is emptied below, so its byte tally starts again from zero.
    datagram_bytes_ = 0;
    if (out.empty()) {
        // Swapping into an empty `out` moves the whole queue without touching each datagram.
        out.swap(datagrams_);
        return;
    }
    for (auto& d : datagrams_) out.push_back(std::move(d));
    datagrams_.clear();
}

void Connection::take_stream_messages(std::deque<std::string>& out) {
    if (out.empty()) {
        out.swap(stream_messages_);
        return;
    }
    for (auto& m : stream_messages_) out.push_back(std::move(m));
    stream_messages_.clear();
}

void Connection::on_uni_data(UniMap::iterator it, std::span<const std::uint8_t> bytes, bool fin) {
    UniStream& us = it->second;
    if (!bytes.empty()) us.progress_at = std::chrono::steady_clock::now();
    const auto step = us.message.feed(bytes, fin);
    // Stored bytes count against the budget for unfinished messages until end_uni or completion
    // takes them off.
    uni_buffered_ += step.stored;
    switch (step.state) {
        case StreamMessage::State::too_large:
            log::warn(log::kQuicClient, "QUIC reliable stream payload too large: {} bytes", us.message.length());
            // The stream is stopped only if part of it is still unread.
            return end_uni(it, step.unread_rest);
        case StreamMessage::State::complete:
            // held is taken off before take_payload empties the message.
            uni_buffered_ -= us.message.held();
            stream_messages_.push_back(us.message.take_payload());
            end_uni(it, step.unread_rest);
            notify();
            return;
        case StreamMessage::State::cut_short: return end_uni(it, false);  // dropped without a word
        case StreamMessage::State::partial: break;
    }
    // The window slides on by what was stored, unless the budget for unfinished messages is spent.
    if (step.stored == 0) return;
    if (uni_buffered_ > limits_.max_buffered_stream_bytes) {
        // Withheld credit is given later by give_withheld_credit, once end_uni frees budget.
        us.withheld += step.stored;
        return;
    }
    // The window slides by exactly the stored bytes, so each stream holds at most its window of
    // unread data.
    ngtcp2_conn_extend_max_stream_offset(conn_, it->first, step.stored);
    arm_stall_check();
}

void Connection::end_uni(UniMap::iterator it, bool stop) {
    // The budget is taken off before the entry goes, and erasing may bring the total back under
    // the limit for the other streams.
    uni_buffered_ -= it->second.message.held();
    // Only queued while the connection is live. stop_refused_streams sends it later.
    if (stop && conn_ != nullptr && !closed_ && !failure_) to_stop_.push_back(it->first);
    uni_.erase(it);
    give_withheld_credit();
}

// Reading is stopped here rather than inside ngtcp2's callbacks.
void Connection::stop_refused_streams() {
    // Application error code 0 goes with each STOP_SENDING.
    for (std::int64_t id : to_stop_) ngtcp2_conn_shutdown_stream_read(conn_, 0, id, 0);
    to_stop_.clear();
}

void Connection::give_withheld_credit() {
    if (conn_ == nullptr || closed_ || failure_) return;
    for (auto& [id, us] : uni_) {
        // uni_buffered_ does not change inside this loop, so this check decides for every stream
        // at once. The map's order sets which stream is credited first.
        if (uni_buffered_ > limits_.max_buffered_stream_bytes) return;
        if (us.withheld == 0) continue;
        ngtcp2_conn_extend_max_stream_offset(conn_, id, us.withheld);
        us.withheld = 0;
        flush_soon();
    }
}

void Connection::arm_stall_check() {
    if (stall_pending_ || uni_.empty()) return;
    stall_pending_ = true;
    stall_timer_.expires_after(limits_.stream_stall_limit);
    // One timer serves all unfinished streams. The shared pointer keeps the connection alive until
    // the handler runs. A cancelled wait or a released connection skips the check.
    stall_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->stall_pending_ = false;
        if (!ec && !self->released_) self->on_stall_check();
    });
}

void Connection::on_stall_check() {
    if (failure_) return;
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = uni_.begin(); it != uni_.end();) {
        // For example, with a 10 s limit, a stream last fed at 3 s and checked at 12 s has its
        // deadline at 13 s. It is kept, and next becomes 13 s.
        const auto deadline = it->second.progress_at + limits_.stream_stall_limit;
        if (deadline > now) {
            next = std::min(next, deadline);
            ++it;
            continue;
        }
        log::warn(log::kQuicClient, "QUIC stream {} made no progress for {} ms; giving up on it", it->first,
                  limits_.stream_stall_limit.count());
        // The iterator moves on before end_uni erases the entry it points to.
        auto gone = it++;
        end_uni(gone, true);
    }
    // The STOP_SENDING frames queued by end_uni go out with this flush.
    stop_refused_streams();
    flush();
    // With no stream left, no timer is set; arm_stall_check starts one again for new streams or
    // data.
    if (next == std::chrono::steady_clock::time_point::max()) return;
    stall_pending_ = true;
    stall_timer_.expires_at(next);
    stall_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->stall_pending_ = false;
        if (!ec && !self->released_) self->on_stall_check();
    });
}

}  // namespace kestrune::quic_client
