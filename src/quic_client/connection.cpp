/*
 * Drives one ngtcp2 client connection with a GnuTLS session over a UDP link, all on one strand.
 * start creates the object and init opens the link, sets up TLS and ngtcp2, and sends the first
 * flight before the link starts delivering packets. Packets in go through feed_packet to
 * ngtcp2_conn_read_pkt, and a flush follows each read. flush packs queued stream data into at most
 * 64 packets per turn and then rearms the expiry timer, whose firing runs
 * ngtcp2_conn_handle_expiry and flushes again. Every ending (peer close, TLS failure, time-out,
 * explicit close, release) passes through end, which keeps the first failure text and notifies
 * wake_.
 */
#include "quic_client/connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/printable.hpp"
#include "core/text_cap.hpp"
#include "quic_client/connection_detail.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

// Bytes in each random connection ID.
constexpr std::size_t kCidLen = 18;
// tx_buf_ holds this many packets of kMaxPacket bytes, the most one flush builds before posting
// the rest.
constexpr std::size_t kMaxPacketsPerFlush = 64;
constexpr std::size_t kAckThreshold = 16;
// The most buffer pieces of one stream passed to ngtcp2 in a single write.
constexpr std::size_t kMaxVecs = 16;

}  // namespace

// Only stores its parts and sizes tx_buf_; every step that can fail is in init.
Connection::Connection(Strand strand, const QuicServer& server, std::shared_ptr<const TlsClientConfig> tls,
                       TransportLimits limits)
    : strand_(std::move(strand)),
      server_(server),
      tls_(std::move(tls)),
      limits_(limits),
      expiry_timer_(strand_),
      stall_timer_(strand_),
      tx_buf_(kMaxPacketsPerFlush * kMaxPacket) {}

// release runs first, so an established, unfailed connection writes its close before
// ngtcp2_conn_del frees the state it is written from.
Connection::~Connection() {
    release();
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

// The object is owned by a shared_ptr before init runs, because init calls shared_from_this for
// the link's sink and the flush it may post.
Result<std::shared_ptr<Connection>> Connection::start(Strand strand, const QuicServer& server,
                                                      std::shared_ptr<const TlsClientConfig> tls,
                                                      TransportLimits limits) {
    std::shared_ptr<Connection> c(new Connection(std::move(strand), server, std::move(tls), limits));
    if (auto r = c->init(); !r) return std::move(r).error();
    return c;
}

Result<void> Connection::init() {
    auto link = open_udp_link(strand_, server_.address);
    if (!link) return std::move(link).error();
    link_ = std::move(link.value());
    const auto& local = link_->local_endpoint();
    // Both addresses are copied into members, and every ngtcp2_path built later points at those
    // copies.
    std::memcpy(&local_addr_, local.data(), local.size());
    local_len_ = static_cast<ngtcp2_socklen>(local.size());
    std::memcpy(&remote_addr_, server_.address.data(), server_.address.size());
    remote_len_ = static_cast<ngtcp2_socklen>(server_.address.size());

    auto session = make_client_session(*tls_, server_.server_name);
    if (!session) return std::move(session).error();
    session_ = std::move(session.value());

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = on_recv_crypto_data;
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_stream_data = on_recv_stream_data;
    callbacks.acked_stream_data_offset = on_acked_stream_data;
    callbacks.stream_open = on_stream_open;
    callbacks.stream_close = on_stream_close;
    callbacks.recv_stateless_reset = on_recv_stateless_reset;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.rand = on_rand;
    callbacks.get_new_connection_id = on_new_connection_id;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.stream_reset = on_stream_reset;
    callbacks.extend_max_stream_data = on_extend_max_stream_data;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.recv_datagram = on_recv_datagram;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = detail::now_ns();
    // An acknowledgement every second packet would be a send, and a wake-up of the relay, for every
    // other packet of a paced feed; the relay's delay bound (max_ack_delay) still holds.
    settings.ack_thresh = kAckThreshold;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = limits_.stream_window;
    params.initial_max_stream_data_uni = limits_.stream_window;
    params.initial_max_data = limits_.connection_window;
    // The peer may open no bidirectional streams and at most max_streams_uni unidirectional ones.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = limits_.max_streams_uni;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(limits_.idle_timeout.count());
    params.max_datagram_frame_size = limits_.max_datagram_frame_size;
    params.max_udp_payload_size = kMaxPacket;

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    // gnutls_rnd returns 0 on success; if either ID fails, no connection is made.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen) != 0)
        return Error("could not generate connection IDs");

    ngtcp2_path path{{&local_addr_.sa, local_len_}, {&remote_addr_.sa, remote_len_}, nullptr};
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        // Cleared so the destructor does not delete a connection that was never made.
        conn_ = nullptr;
        return Error(ngtcp2_strerror(rv));
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
    conn_ref_.get_conn = get_conn;
    conn_ref_.user_data = this;
    // The crypto callbacks reach the connection from the GnuTLS session through conn_ref_, whose
    // get_conn returns conn_.
    gnutls_session_set_ptr(session_.get(), &conn_ref_);

    // This flush sends the first Initial packets; a failure there is returned before the link
    // starts.
    flush();
    if (failure_) return Error(*failure_);
    // Aliasing shared_ptr: the link's PacketSink pointer keeps the whole Connection alive.
    link_->start(std::shared_ptr<PacketSink>(shared_from_this(), this));
    return {};
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_;
}

// ---- the end, whichever way it comes ----

Connection::Ending Connection::failed(std::string why, ToPeer to_peer) {
    Ending e;
    e.to_peer = to_peer;
    e.failure = std::move(why);
    return e;
}

Connection::Ending Connection::failed_with_close(std::string why, const ngtcp2_ccerr& ccerr) {
    Ending e = failed(std::move(why), ToPeer::close);
    e.ccerr = ccerr;
    return e;
}

// Three independent steps. Marking closed happens at most once and sends a CONNECTION_CLOSE only
// for ToPeer::close; not_yet skips it. Only the first failure text is kept, though every failure
// notifies. Freeing the link and the timers happens at most once.
void Connection::end(Ending ending) {
    if (ending.to_peer != ToPeer::not_yet && conn_ != nullptr && !closed_) {
        closed_ = true;
        if (ending.to_peer == ToPeer::close) send_close(ending.ccerr);
    }
    if (ending.failure) {
        if (!failure_) failure_ = std::move(ending.failure);
        // Cancelling the expiry timer after a failure stops any further ngtcp2 timer work.
        expiry_timer_.cancel();
        notify();
    }
    if (ending.release && !released_) {
        released_ = true;
        if (link_) link_->close();
        expiry_timer_.cancel();
        stall_timer_.cancel();
        wake_.notify();
    }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    Ending e;
    e.to_peer = ToPeer::close;
    ngtcp2_ccerr_default(&e.ccerr);
    // The reason bytes are passed as given, with no terminator.
    ngtcp2_ccerr_set_application_error(&e.ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    end(e);
}

void Connection::release() {
    if (released_) return;
    // An established connection that was not closed explicitly is closed with code 0 and no reason, so
    // the relay frees it at once.
    if (conn_ != nullptr && handshake_completed_ && !failure_) close(0, {});
    Ending e;
    e.release = true;
    end(e);
}

void Connection::send_close(const ngtcp2_ccerr& ccerr) {
    // Nothing is written once ngtcp2 is already closing or draining, for example after the peer's
    // own close.
    if (ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buf_.data(),
                                                        ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), &ccerr,
                                                        detail::now_ns());
    if (n > 0) {
        const std::size_t len = static_cast<std::size_t>(n);
        // One packet, its length the only entry of the lengths span.
        link_->send(tx_buf_.data(), len, std::span(&len, 1));
    }
}

std::string Connection::peer_close_text() const {
    if (stateless_reset_) return "connection reset by peer";
    const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
    // The reason is peer text bound for log lines.
    const std::string_view raw(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    std::string reason = raw.empty() ? std::string() : ": " + printable(capped_text(raw, kCapMessage));
    if (ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION)
        return fmt::format("closed by peer: application error {}{}", ccerr.error_code, reason);
    // Transport codes 0x100 to 0x1ff carry a TLS alert in their low byte; for example, 0x12a gives
    // alert 0x2a.
    if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff)
        return fmt::format("closed by peer: TLS alert {}{}",
                           detail::alert_name(static_cast<std::uint8_t>(ccerr.error_code & 0xff)), reason);
    return fmt::format("closed by peer: transport error {:#x}{}", ccerr.error_code, reason);
}

// ---- packets in ----

bool Connection::on_packet(std::span<const std::uint8_t> packet) {
    // Reports whether the connection is still unfailed after this packet.
    feed_packet(packet);
    return !failure_;
}

bool Connection::on_packets_read() {
    // The flush after a read sends the acknowledgements and any data the packets just fed made
    // due.
    if (failure_ || released_) return false;
    flush();
    return true;
}

bool Connection::on_receive_error(const boost::system::error_code& ec) {
    // A refused port before the handshake means nothing listens there; later it may be stale ICMP.
    if (ec == asio::error::connection_refused) {
        // Returning true keeps the receive loop going after a late refusal.
        if (handshake_completed_) return true;
        end(failed("connection refused"));
        return false;
    }
    end(failed(ec.message()));
    return false;
}

void Connection::feed_packet(std::span<const std::uint8_t> packet) {
    if (failure_ || conn_ == nullptr) return;
    ngtcp2_path path{{&local_addr_.sa, local_len_}, {&remote_addr_.sa, remote_len_}, nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), detail::now_ns());
    stop_refused_streams();
    if (rv == 0) return;
    switch (rv) {
        // Draining means the peer closed. Its reason becomes the failure text, and nothing is sent
        // back.
        case NGTCP2_ERR_DRAINING: return end(failed(peer_close_text(), ToPeer::nothing));
        case NGTCP2_ERR_CRYPTO: {
            std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            // tls_failure_, when set, is used instead of the bare alert name.
            std::string why = !tls_failure_.empty() ? tls_failure_ : detail::alert_name(alert);
            ngtcp2_ccerr ccerr;
            ngtcp2_ccerr_default(&ccerr);
            ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
            return end(failed_with_close("TLS handshake failed: " + why, ccerr));
        }
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION: return end(failed("version negotiation failed", ToPeer::nothing));
        default: return end(failed_with_close(ngtcp2_strerror(rv), detail::liberr_close(rv)));
    }
}

// ---- packets out ----

void Connection::flush() {
    // Each pass picks the first send stream that is not failed, has unsent data and was not
    // flow-blocked earlier in this flush. With no such stream, stream -1 lets ngtcp2 write
    // acknowledgements and control frames alone.
    if (conn_ == nullptr || closed_ || released_ || failure_) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = detail::now_ns();
    std::vector<std::int64_t> blocked;
    std::size_t packets = 0;
    std::array<std::size_t, kMaxPacketsPerFlush> lens{};
    // Packets sit back to back in tx_buf_ at packet_size strides; lens records each packet's real
    // length.
    const std::size_t packet_size = std::min(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    for (;;) {
        SendStream* out = nullptr;
        std::int64_t stream = -1;
        std::array<ngtcp2_vec, kMaxVecs> vecs{};
        std::size_t nvecs = 0;
        for (auto& [id, s] : send_) {
            if (s.failed || !s.queue.has_unsent()) continue;
            if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
            out = &s;
            stream = id;
            break;
        }
        if (out != nullptr) nvecs = out->queue.unsent(vecs);
        ngtcp2_ssize datalen = -1;
        ngtcp2_ssize nwrite =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_.data() + packets * packet_size, packet_size,
                                      &datalen, NGTCP2_WRITE_STREAM_FLAG_MORE, stream, vecs.data(), nvecs, ts);
        if (nwrite < 0) {
            switch (nwrite) {
                // A stream out of flow-control credit is skipped for the rest of this flush and
                // tried again in a later one.
                case NGTCP2_ERR_STREAM_DATA_BLOCKED: blocked.push_back(stream); continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    // A stream that ngtcp2 can no longer write is marked failed, and its waiters
                    // are notified.
                    if (out != nullptr) out->failed = true;
                    notify();
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    // The bytes taken into the packet still being filled are marked sent before
                    // the next stream's data is offered.
                    if (out != nullptr && datalen > 0) out->queue.mark_sent(static_cast<std::uint64_t>(datalen));
                    notify();
                    continue;
                default: {
                    // Packets already built go out before the failure closes the connection.
                    link_->send(tx_buf_.data(), packet_size, std::span(lens.data(), packets));
                    const int rv = static_cast<int>(nwrite);
                    return end(failed_with_close(ngtcp2_strerror(rv), detail::liberr_close(rv)));
                }
            }
        }
        if (out != nullptr && datalen > 0) {
            out->queue.mark_sent(static_cast<std::uint64_t>(datalen));
            notify();
        }
        // Zero means ngtcp2 has nothing more to write now.
        if (nwrite == 0) break;
        lens[packets] = static_cast<std::size_t>(nwrite);
        if (++packets >= kMaxPacketsPerFlush) {
            // Let the receive loop and other handlers in before the rest goes out.
            asio::post(strand_, [self = shared_from_this()] { self->flush(); });
            break;
        }
    }
    // Sends every packet built, records the send time with ngtcp2 and rearms the timer from the
    // new expiry.
    link_->send(tx_buf_.data(), packet_size, std::span(lens.data(), packets));
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_expiry();
}

// Folds many requests into one posted flush. The flag is cleared before flush runs, so a request
// made during that flush posts again.
void Connection::flush_soon() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

// ---- the expiry timer ----

void Connection::arm_expiry() {
    if (conn_ == nullptr || released_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;  // a wait still pending fires early and harmlessly
    // Moving a timer costs a system call; one that would fire earlier than needed is left alone, since
    // ngtcp2_conn_handle_expiry does nothing before the time and the flush after it sets the timer anew.
    if (expiry_pending_ && armed_expiry_ <= expiry) return;
    armed_expiry_ = expiry;
    expiry_pending_ = true;
    // Each arming bumps the generation, so a completion from an older arming returns without
    // touching expiry_pending_.
    const std::uint64_t generation = ++expiry_generation_;
    expiry_timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
    expiry_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
        if (generation != self->expiry_generation_) return;  // replaced by an earlier deadline
        self->expiry_pending_ = false;
        // A cancelled wait arrives with an error and does not run on_expiry.
        if (!ec) self->on_expiry();
    });
}

void Connection::on_expiry() {
    if (released_ || failure_ || conn_ == nullptr) return;
    switch (int rv = ngtcp2_conn_handle_expiry(conn_, detail::now_ns())) {
        // After ngtcp2's timer work, flush sends what it produced and rearms the timer.
        case 0: return flush();
        // An idle connection ends silently.
        case NGTCP2_ERR_IDLE_CLOSE: return end(failed("timed out", ToPeer::nothing));
        // A handshake time-out also ends without sending anything to the peer.
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT: return end(failed("handshake timed out", ToPeer::nothing));
        default: return end(failed_with_close(ngtcp2_strerror(rv), detail::liberr_close(rv)));
    }
}

void Connection::notify() { wake_.notify(); }

}  // namespace kestrune::quic_client
