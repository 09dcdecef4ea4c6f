// ngtcp2's callbacks: they only record and wake.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_client/connection.hpp"

namespace kestrune::quic_client {
namespace {

// Turns the user data ngtcp2 passes to every callback back into the Connection the callback works
// on.
Connection* self_of(void* user_data) { return static_cast<Connection*>(user_data); }

}  // namespace

int Connection::on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_encryption_level level, std::uint64_t offset,
                                    const std::uint8_t* data, std::size_t len, void* user_data) {
    // ngtcp2's crypto helper feeds the handshake bytes to GnuTLS. A nonzero result goes back to
    // ngtcp2 unchanged, so the handshake fails there.
    int rv = ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user_data);
    if (rv != 0) {
        auto* self = self_of(user_data);
        std::string status = verify_status_text(self->session_.get());
        // When GnuTLS has a verification status to report, it is kept in tls_failure_. An empty
        // status leaves tls_failure_ as it was.
        if (!status.empty()) self->tls_failure_ = "certificate verification failed: " + status;
    }
    return rv;
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* self = self_of(user_data);
    // The flag also makes may_gather true for the socket's receive loop. notify wakes handshake(),
    // which then checks the ALPN.
    self->handshake_completed_ = true;
    self->notify();
    return 0;
}

int Connection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                                    const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto* self = self_of(user_data);
    // Connection credit comes back on receipt: what is kept is bounded per stream instead (the stream
    // windows and max_buffered_stream_bytes), so one slow stream never starves the others.
    if (len > 0) ngtcp2_conn_extend_max_offset(conn, len);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    // Bytes for a unidirectional stream that is no longer in uni_ are dropped. They were still
    // given back as connection credit above.
    if (!ngtcp2_is_bidi_stream(stream)) {
        // A stream whose message is complete, or that was given up, is no longer listed.
        if (auto it = self->uni_.find(stream); it != self->uni_.end()) self->on_uni_data(it, std::span(data, len), fin);
        return 0;
    }
    auto it = self->recv_.find(stream);
    // Only streams made by open_bidi_stream have an entry in recv_, so data for any other
    // bidirectional stream is ignored.
    if (it == self->recv_.end()) return 0;
    RecvStream& rs = it->second;
    // Bytes pile up here until read_exact takes them. Stream credit for them is given back only in
    // consumed, as they are taken.
    rs.data.append(reinterpret_cast<const char*>(data), len);
    if (fin) rs.fin = true;
    self->notify();
    return 0;
}

int Connection::on_stream_open(ngtcp2_conn*, std::int64_t stream, void* user_data) {
    auto* self = self_of(user_data);
    // Bidirectional streams are tracked only from open_bidi_stream. Only incoming unidirectional
    // streams get a UniStream here.
    if (ngtcp2_is_bidi_stream(stream)) return 0;
    // try_emplace keeps an existing entry if the same id is opened twice.
    UniStream& us = self->uni_.try_emplace(stream, self->limits_.max_stream_payload).first->second;
    us.progress_at = std::chrono::steady_clock::now();
    // Counted until on_stream_close, whether the message finished, was given up or was reset.
    ++self->open_uni_;
    self->arm_stall_check();
    return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream, std::uint64_t, void* user_data,
                                void*) {
    auto* self = self_of(user_data);
    if (!ngtcp2_is_bidi_stream(stream)) {
        // ngtcp2 has freed it: only now may the relay open another in its place.
        if (auto it = self->uni_.find(stream); it != self->uni_.end()) self->end_uni(it, false);
        // The guard keeps the count from wrapping below zero for a stream that was never counted.
        if (self->open_uni_ > 0) --self->open_uni_;
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
        return 0;
    }
    if (auto s = self->send_.find(stream); s != self->send_.end()) {
        // A stream that closes with bytes still unsent makes write_all fail with "stream stopped
        // by peer".
        if (s->second.queue.has_unsent()) s->second.failed = true;
    }
    // read_exact reports "stream closed" only after it has tried the buffered bytes, the reset and
    // the fin.
    if (auto it = self->recv_.find(stream); it != self->recv_.end()) it->second.closed = true;
    self->notify();
    return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t code, void* user_data,
                                void*) {
    auto* self = self_of(user_data);
    // The peer has already stopped sending, so no STOP_SENDING is queued for it (stop is false).
    if (auto it = self->uni_.find(stream); it != self->uni_.end()) self->end_uni(it, false);
    if (auto it = self->recv_.find(stream); it != self->recv_.end()) {
        it->second.reset = true;
        it->second.reset_code = code;
    }
    self->notify();
    return 0;
}

int Connection::on_acked_stream_data(ngtcp2_conn*, std::int64_t stream, std::uint64_t offset, std::uint64_t len,
                                     void* user_data, void*) {
    auto* self = self_of(user_data);
    auto it = self->send_.find(stream);
    if (it == self->send_.end()) return 0;
    // The queue is told how far the relay has acknowledged. For example, offset 100 and len 50
    // mark everything below 150.
    it->second.queue.acknowledged(offset + len);
    return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
    // The relay granted more stream credit, so a write_all waiting for room is woken to look
    // again.
    self_of(user_data)->notify();
    return 0;
}

int Connection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                                 void* user_data) {
    auto* self = self_of(user_data);
    // The oldest datagrams are dropped while the queue is full or the new one would pass the byte
    // bound. For example, with 8 MiB minus 100 bytes queued, a 200-byte datagram drops from the
    // front until it fits. An empty queue always takes the datagram, even one larger than the
    // bound.
    while (!self->datagrams_.empty() && (self->datagrams_.size() >= self->limits_.max_queued_datagrams ||
                                         self->datagram_bytes_ + len > self->limits_.max_queued_datagram_bytes)) {
        self->datagram_bytes_ -= self->datagrams_.front().size();
        self->datagrams_.pop_front();
        ++self->dropped_datagrams_;
    }
    self->datagrams_.emplace_back(reinterpret_cast<const char*>(data), len);
    self->datagram_bytes_ += len;
    self->notify();
    return 0;
}

int Connection::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    // Only a flag is set here; no wake-up follows.
    self_of(user_data)->stateless_reset_ = true;
    return 0;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    // Fills `dest` from GnuTLS's random generator.
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int Connection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    // A new connection ID and its stateless reset token both come from GnuTLS's random generator.
    // If either fails, ngtcp2 sees a callback failure.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

}  // namespace kestrune::quic_client
