#include "quic_client/connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/printable.hpp"
#include "core/text_cap.hpp"
#include "logging/log.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxPacketsPerFlush = 64;
constexpr std::size_t kAckThreshold = 16;
// One recvmmsg takes up to kRxBatch packets; the relay is told to send none larger than a slot.
constexpr std::size_t kRxBatch = 64;
constexpr std::size_t kRxSlot = 2048;
// Batches read in one wake-up before the rest waits for the next turn of the strand.
constexpr std::size_t kRxBatchesPerWake = 8;
// A few milliseconds: invisible under a 100 ms frame, and a paced feed is read a batch at a time.
constexpr std::chrono::microseconds kGather{4000};
constexpr std::size_t kMaxVecs = 16;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

Connection* self_of(void* user_data) { return static_cast<Connection*>(user_data); }

std::string alert_name(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    if (name != nullptr) return name;
    return fmt::format("alert {}", alert);
}

}  // namespace

Connection::Connection(Strand strand, const QuicServer& server, std::shared_ptr<const TlsClientConfig> tls,
                       TransportLimits limits)
    : strand_(std::move(strand)),
      server_(server),
      tls_(std::move(tls)),
      limits_(limits),
      readiness_(strand_),
      expiry_timer_(strand_),
      gather_timer_(strand_),
      stall_timer_(strand_),
      rx_buf_(kRxBatch * kRxSlot),
      tx_buf_(kMaxPacketsPerFlush * kRxSlot) {}

Connection::~Connection() {
    release();
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

Result<std::shared_ptr<Connection>> Connection::start(Strand strand, const QuicServer& server,
                                                      std::shared_ptr<const TlsClientConfig> tls,
                                                      TransportLimits limits) {
    std::shared_ptr<Connection> c(new Connection(std::move(strand), server, std::move(tls), limits));
    if (auto r = c->init(); !r) return std::move(r).error();
    return c;
}

Result<void> Connection::init() {
    boost::system::error_code ec;
    // The socket stays out of Asio's reactor, which would be woken by every packet even while no read
    // waits (during a gather). Its readiness reaches Asio through an epoll set of its own, armed only
    // while a read waits.
    const auto family = server_.address.protocol();
    socket_fd_ = ::socket(family.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket_fd_ < 0) return Error(std::strerror(errno));
    // A busy book arrives in bursts of datagrams, which are never sent again once the socket drops them.
    // The kernel caps the size; a refusal only leaves the default.
    const int rcvbuf = 4 * 1024 * 1024;
    (void)::setsockopt(socket_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const asio::ip::udp::endpoint any(family, 0);
    if (::bind(socket_fd_, any.data(), static_cast<socklen_t>(any.size())) != 0 ||
        ::connect(socket_fd_, server_.address.data(), static_cast<socklen_t>(server_.address.size())) != 0)
        return Error(std::strerror(errno));
    socklen_t local_len = sizeof local_addr_;
    if (::getsockname(socket_fd_, &local_addr_.sa, &local_len) != 0) return Error(std::strerror(errno));
    local_len_ = static_cast<ngtcp2_socklen>(local_len);
    const int ready_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (ready_fd < 0) return Error(std::strerror(errno));
    readiness_.assign(ready_fd, ec);
    if (ec) {
        ::close(ready_fd);
        return Error(ec.message());
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    if (::epoll_ctl(readiness_.native_handle(), EPOLL_CTL_ADD, socket_fd_, &ev) != 0)
        return Error(std::strerror(errno));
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
    settings.initial_ts = now_ns();
    // An acknowledgement every second packet would be a send, and a wake-up of the relay, for every
    // other packet of a paced feed; the relay's delay bound (max_ack_delay) still holds.
    settings.ack_thresh = kAckThreshold;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = limits_.stream_window;
    params.initial_max_stream_data_uni = limits_.stream_window;
    params.initial_max_data = limits_.connection_window;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = limits_.max_streams_uni;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(limits_.idle_timeout.count());
    params.max_datagram_frame_size = limits_.max_datagram_frame_size;
    params.max_udp_payload_size = kRxSlot;

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen) != 0)
        return Error("could not generate connection IDs");

    ngtcp2_path path{{&local_addr_.sa, local_len_}, {&remote_addr_.sa, remote_len_}, nullptr};
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                        &params, nullptr, this);
        rv != 0) {
        conn_ = nullptr;
        return Error(ngtcp2_strerror(rv));
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_.get());
    conn_ref_.get_conn = get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_.get(), &conn_ref_);

    flush();
    if (failure_) return Error(*failure_);
    start_receive();
    return {};
}

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_;
}

// ---- events from the socket and the timer ----

void Connection::start_receive() {
    // Arms the one-shot registration again; a packet already waiting makes the set ready at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    if (::epoll_ctl(readiness_.native_handle(), EPOLL_CTL_MOD, socket_fd_, &ev) != 0) {
        fail(std::strerror(errno));
        return;
    }
    readiness_.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
}

void Connection::on_readable(const boost::system::error_code& ec) {
    if (released_ || ec == asio::error::operation_aborted) return;
    if (ec) {
        fail(ec.message());
        return;
    }
    // Takes the set's event, which disarms the registration until start_receive.
    epoll_event ev{};
    (void)::epoll_wait(readiness_.native_handle(), &ev, 1, 0);
    std::array<mmsghdr, kRxBatch> msgs{};
    std::array<iovec, kRxBatch> iov{};
    bool emptied = false;
    for (std::size_t batch = 0; batch < kRxBatchesPerWake && !failure_ && !released_; ++batch) {
        for (std::size_t i = 0; i < kRxBatch; ++i) {
            iov[i] = {rx_buf_.data() + i * kRxSlot, kRxSlot};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(socket_fd_, msgs.data(), kRxBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            emptied = errno == EAGAIN || errno == EWOULDBLOCK;
            // A refused port before the handshake means nothing listens there; later it may be stale ICMP.
            if (errno == ECONNREFUSED && !handshake_completed_) {
                fail("connection refused");
                return;
            }
            if (!emptied && errno != ECONNREFUSED) {
                fail(std::strerror(errno));
                return;
            }
            break;
        }
        for (int i = 0; i < n && !failure_; ++i) {
            // A truncated packet cannot be read; QUIC's loss recovery sends what it held again.
            if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
            feed_packet(rx_buf_.data() + static_cast<std::size_t>(i) * kRxSlot, msgs[i].msg_len);
        }
        if (static_cast<std::size_t>(n) < kRxBatch) {
            emptied = true;
            break;
        }
    }
    if (failure_ || released_) return;
    flush();
    if (!emptied) {
        // More is waiting: let other handlers of the strand in first.
        asio::post(strand_, [self = shared_from_this()] { self->on_readable({}); });
        return;
    }
    if (!handshake_completed_) return start_receive();
    // The socket was emptied: let a slow stream's packets gather for a moment, so that one wake-up and
    // one flush take them together instead of a wake-up, a reply and a timer move per packet. A busy
    // relay fills its batches and never waits here; the expiry timer runs on meanwhile.
    gather_timer_.expires_after(kGather);
    gather_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec && !self->released_) self->start_receive();
    });
}

void Connection::feed_packet(const std::uint8_t* data, std::size_t n) {
    if (failure_ || conn_ == nullptr) return;
    ngtcp2_path path{{&local_addr_.sa, local_len_}, {&remote_addr_.sa, remote_len_}, nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, now_ns());
    // Reading is stopped here rather than inside ngtcp2's callbacks.
    for (std::int64_t id : to_stop_) ngtcp2_conn_shutdown_stream_read(conn_, 0, id, 0);
    to_stop_.clear();
    if (rv == 0) return;
    switch (rv) {
        case NGTCP2_ERR_DRAINING:
            closed_ = true;
            fail(peer_close_text());
            return;
        case NGTCP2_ERR_CRYPTO: {
            std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            std::string why = !tls_failure_.empty() ? tls_failure_ : alert_name(alert);
            ngtcp2_ccerr ccerr;
            ngtcp2_ccerr_default(&ccerr);
            ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
            write_close(ccerr);
            fail("TLS handshake failed: " + why);
            return;
        }
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            closed_ = true;
            fail("version negotiation failed");
            return;
        default: fail_with_close(ngtcp2_strerror(rv), rv); return;
    }
}

void Connection::flush() {
    if (conn_ == nullptr || closed_ || released_ || failure_) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ns();
    std::vector<std::int64_t> blocked;
    std::size_t packets = 0;
    std::array<std::size_t, kMaxPacketsPerFlush> lens{};
    const std::size_t packet_size = std::min(kRxSlot, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    for (;;) {
        SendBuffer* sb = nullptr;
        std::int64_t stream = -1;
        std::array<ngtcp2_vec, kMaxVecs> vecs{};
        std::size_t nvecs = 0;
        for (auto& [id, buf] : send_) {
            if (buf.failed || buf.sent_offset >= buf.end_offset) continue;
            if (std::find(blocked.begin(), blocked.end(), id) != blocked.end()) continue;
            sb = &buf;
            stream = id;
            break;
        }
        if (sb != nullptr) {
            std::uint64_t offset = sb->front_offset;
            for (auto& chunk : sb->chunks) {
                std::uint64_t end = offset + chunk.size();
                if (end > sb->sent_offset && nvecs < kMaxVecs) {
                    std::size_t skip =
                        static_cast<std::size_t>(sb->sent_offset > offset ? sb->sent_offset - offset : 0);
                    vecs[nvecs].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
                    vecs[nvecs].len = chunk.size() - skip;
                    ++nvecs;
                }
                offset = end;
            }
        }
        ngtcp2_ssize datalen = -1;
        ngtcp2_ssize nwrite =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_.data() + packets * packet_size, packet_size,
                                      &datalen, NGTCP2_WRITE_STREAM_FLAG_MORE, stream, vecs.data(), nvecs, ts);
        if (nwrite < 0) {
            switch (nwrite) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED: blocked.push_back(stream); continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    if (sb != nullptr) sb->failed = true;
                    notify();
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    if (sb != nullptr && datalen > 0) sb->sent_offset += static_cast<std::uint64_t>(datalen);
                    notify();
                    continue;
                default:
                    send_packets(packet_size, lens.data(), packets);
                    fail_with_close(ngtcp2_strerror(static_cast<int>(nwrite)), static_cast<int>(nwrite));
                    return;
            }
        }
        if (sb != nullptr && datalen > 0) {
            sb->sent_offset += static_cast<std::uint64_t>(datalen);
            notify();
        }
        if (nwrite == 0) break;
        lens[packets] = static_cast<std::size_t>(nwrite);
        if (++packets >= kMaxPacketsPerFlush) {
            // Let the receive loop and other handlers in before the rest goes out.
            asio::post(strand_, [self = shared_from_this()] { self->flush(); });
            break;
        }
    }
    send_packets(packet_size, lens.data(), packets);
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    arm_expiry();
}

void Connection::send_packets(std::size_t slot, const std::size_t* lens, std::size_t count) {
    // Packet i is lens[i] bytes at tx_buf_ + i * slot; all go out in one call.
    // A full socket buffer drops what did not fit; QUIC's loss recovery sends it again.
    std::array<mmsghdr, kMaxPacketsPerFlush> msgs{};
    std::array<iovec, kMaxPacketsPerFlush> iov{};
    count = std::min(count, kMaxPacketsPerFlush);
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {tx_buf_.data() + i * slot, lens[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < count) {
        const int n = ::sendmmsg(socket_fd_, msgs.data() + sent, static_cast<unsigned>(count - sent), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void Connection::arm_expiry() {
    if (conn_ == nullptr || released_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;  // a wait still pending fires early and harmlessly
    // Moving a timer costs a system call; one that would fire earlier than needed is left alone, since
    // handle_expiry does nothing before the time and the timer is then set anew.
    if (expiry_pending_ && armed_expiry_ <= expiry) return;
    armed_expiry_ = expiry;
    expiry_pending_ = true;
    const std::uint64_t generation = ++expiry_generation_;
    expiry_timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
    expiry_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
        if (generation != self->expiry_generation_) return;  // replaced by an earlier deadline
        self->expiry_pending_ = false;
        if (!ec) self->on_expiry();
    });
}

void Connection::on_expiry() {
    if (released_ || failure_ || conn_ == nullptr) return;
    int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            closed_ = true;  // an idle connection ends silently
            fail("timed out");
            return;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            closed_ = true;
            fail("handshake timed out");
            return;
        }
        fail_with_close(ngtcp2_strerror(rv), rv);
        return;
    }
    flush();
}

void Connection::fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
    expiry_timer_.cancel();
    notify();
}

void Connection::fail_with_close(std::string why, int liberr) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
    write_close(ccerr);
    fail(std::move(why));
}

void Connection::write_close(const ngtcp2_ccerr& ccerr) {
    if (conn_ == nullptr || closed_) return;
    closed_ = true;
    if (ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        conn_, &ps.path, &pi, tx_buf_.data(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), &ccerr, now_ns());
    if (n > 0) {
        const std::size_t len = static_cast<std::size_t>(n);
        send_packets(len, &len, 1);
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
    if (ccerr.error_code >= 0x100 && ccerr.error_code <= 0x1ff)
        return fmt::format("closed by peer: TLS alert {}{}",
                           alert_name(static_cast<std::uint8_t>(ccerr.error_code & 0xff)), reason);
    return fmt::format("closed by peer: transport error {:#x}{}", ccerr.error_code, reason);
}

void Connection::notify() { wake_.notify(); }

// A wake-up may be one already used up by a check of the caller's: every caller looks again.
asio::awaitable<void> Connection::wait_change() { co_await wake_.wait(); }

// ---- the caller's side ----

asio::awaitable<Result<void>> Connection::handshake() {
    for (;;) {
        if (failure_) co_return Error(*failure_);
        if (handshake_completed_) {
            if (auto alpn = check_alpn(session_.get()); !alpn) {
                ngtcp2_ccerr ccerr;
                ngtcp2_ccerr_default(&ccerr);
                ngtcp2_ccerr_set_tls_alert(&ccerr, kAlertNoApplicationProtocol, nullptr, 0);
                write_close(ccerr);
                fail(alpn.error().message);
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
    send_[id];
    recv_[id];
    return id;
}

asio::awaitable<Result<void>> Connection::write_all(std::int64_t stream, std::string bytes) {
    auto it = send_.find(stream);
    if (it == send_.end()) co_return Error("unknown stream");
    SendBuffer& sb = it->second;
    const std::uint64_t target = sb.end_offset + bytes.size();
    if (!bytes.empty()) {
        sb.chunks.push_back(std::move(bytes));
        sb.end_offset = target;
    }
    flush();
    std::uint64_t sent = sb.sent_offset;
    auto progress_at = std::chrono::steady_clock::now();
    for (;;) {
        if (sb.sent_offset >= target) co_return Result<void>{};
        if (failure_) co_return Error(*failure_);
        if (sb.failed) co_return Error("stream stopped by peer");
        if (sb.sent_offset != sent) {
            sent = sb.sent_offset;
            progress_at = std::chrono::steady_clock::now();
        }
        if (!co_await wait_progress(stream, progress_at)) co_return Error("stream stalled");
    }
}

asio::awaitable<Result<void>> Connection::read_exact(std::int64_t stream, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    bool credited = false;
    auto progress_at = std::chrono::steady_clock::now();
    for (;;) {
        auto it = recv_.find(stream);
        if (it == recv_.end()) co_return Error("unknown stream");
        RecvStream& rs = it->second;
        if (!credited) {
            // A payload may be larger than the stream window: credit what this read still waits for at
            // once instead of a window at a time.
            credited = true;
            const std::size_t buffered = rs.data.size() - rs.pos;
            if (out.size() > buffered && conn_ != nullptr && !closed_ && !failure_ && !rs.fin && !rs.reset) {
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
        if (got == out.size()) co_return Result<void>{};
        if (rs.reset) co_return Error(fmt::format("stream reset by peer: error {}", rs.reset_code));
        if (rs.fin) co_return Error("stream finished early");
        if (failure_) co_return Error(*failure_);
        if (rs.closed) co_return Error("stream closed");
        if (!co_await wait_progress(stream, progress_at)) co_return Error("stream stalled");
    }
}

asio::awaitable<bool> Connection::wait_progress(std::int64_t stream, std::chrono::steady_clock::time_point since) {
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

void Connection::flush_soon() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

asio::awaitable<void> Connection::wait_event() {
    if (!datagrams_.empty() || !stream_messages_.empty() || failure_) co_return;
    co_await wait_change();
}

void Connection::take_datagrams(std::deque<std::string>& out) {
    if (dropped_datagrams_ != dropped_reported_) {
        dropped_reported_ = dropped_datagrams_;
        log::debug(log::kQuicClient, "QUIC datagram queue full: {} datagrams dropped on this connection",
                   dropped_datagrams_);
    }
    datagram_bytes_ = 0;
    if (out.empty()) {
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

void Connection::on_uni_data(UniMap::iterator it, const std::uint8_t* data, std::size_t len, bool fin) {
    const std::int64_t id = it->first;
    UniStream& us = it->second;
    if (len > 0) us.progress_at = std::chrono::steady_clock::now();
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::size_t before = us.data.size();
    if (!us.has_length) {
        const std::size_t take = std::min(len, 4 - us.data.size());
        us.data.append(bytes, take);
        bytes += take;
        len -= take;
        if (us.data.size() == 4) {
            const auto* h = reinterpret_cast<const std::uint8_t*>(us.data.data());
            us.length = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
                        std::uint32_t{h[3]};
            us.has_length = true;
            if (us.length > limits_.max_stream_payload) {
                log::warn(log::kQuicClient, "QUIC reliable stream payload too large: {} bytes", us.length);
                uni_buffered_ += us.data.size() - before;
                return end_uni(it, !fin || len > 0);
            }
        }
    }
    // Only the message is kept; whatever follows it on the stream is never read.
    std::size_t stored = us.data.size() - before;
    if (us.has_length) {
        const std::size_t take = std::min<std::size_t>(len, std::size_t{4} + us.length - us.data.size());
        us.data.append(bytes, take);
        stored += take;
        len -= take;
    }
    uni_buffered_ += stored;
    if (us.has_length && us.data.size() == std::size_t{4} + us.length) {
        std::string message = std::move(us.data);
        uni_buffered_ -= message.size();
        message.erase(0, 4);
        stream_messages_.push_back(std::move(message));
        it->second.data.clear();
        end_uni(it, !fin || len > 0);
        notify();
        return;
    }
    if (fin) return end_uni(it, false);  // ended early: dropped without a word
    // The window slides on by what was stored, unless the budget for unfinished messages is spent.
    if (stored == 0) return;
    if (uni_buffered_ > limits_.max_buffered_stream_bytes) {
        us.withheld += stored;
        return;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_, id, stored);
    arm_stall_check();
}

void Connection::end_uni(UniMap::iterator it, bool stop) {
    uni_buffered_ -= it->second.data.size();
    if (stop && conn_ != nullptr && !closed_ && !failure_) to_stop_.push_back(it->first);
    uni_.erase(it);
    give_withheld_credit();
}

void Connection::give_withheld_credit() {
    if (conn_ == nullptr || closed_ || failure_) return;
    for (auto& [id, us] : uni_) {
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
        const auto deadline = it->second.progress_at + limits_.stream_stall_limit;
        if (deadline > now) {
            next = std::min(next, deadline);
            ++it;
            continue;
        }
        log::warn(log::kQuicClient, "QUIC stream {} made no progress for {} ms; giving up on it", it->first,
                  limits_.stream_stall_limit.count());
        auto gone = it++;
        end_uni(gone, true);
    }
    for (std::int64_t id : to_stop_) ngtcp2_conn_shutdown_stream_read(conn_, 0, id, 0);
    to_stop_.clear();
    flush();
    if (next == std::chrono::steady_clock::time_point::max()) return;
    stall_pending_ = true;
    stall_timer_.expires_at(next);
    stall_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->stall_pending_ = false;
        if (!ec && !self->released_) self->on_stall_check();
    });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    write_close(ccerr);
}

void Connection::release() {
    if (released_) return;
    if (conn_ != nullptr && handshake_completed_ && !failure_) close(0, {});
    released_ = true;
    boost::system::error_code ec;
    readiness_.close(ec);
    if (socket_fd_ >= 0) ::close(socket_fd_);
    socket_fd_ = -1;
    expiry_timer_.cancel();
    gather_timer_.cancel();
    stall_timer_.cancel();
    wake_.notify();
}

// ---- ngtcp2 callbacks: they only record and wake ----

int Connection::on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_encryption_level level, std::uint64_t offset,
                                    const std::uint8_t* data, std::size_t len, void* user_data) {
    int rv = ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user_data);
    if (rv != 0) {
        auto* self = self_of(user_data);
        std::string status = verify_status_text(self->session_.get());
        if (!status.empty()) self->tls_failure_ = "certificate verification failed: " + status;
    }
    return rv;
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* self = self_of(user_data);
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
    if (!ngtcp2_is_bidi_stream(stream)) {
        // A stream whose message is complete, or that was given up, is no longer listed.
        if (auto it = self->uni_.find(stream); it != self->uni_.end()) self->on_uni_data(it, data, len, fin);
        return 0;
    }
    auto it = self->recv_.find(stream);
    if (it == self->recv_.end()) return 0;
    RecvStream& rs = it->second;
    rs.data.append(reinterpret_cast<const char*>(data), len);
    if (fin) rs.fin = true;
    self->notify();
    return 0;
}

int Connection::on_stream_open(ngtcp2_conn*, std::int64_t stream, void* user_data) {
    auto* self = self_of(user_data);
    if (ngtcp2_is_bidi_stream(stream)) return 0;
    UniStream& us = self->uni_[stream];
    us.progress_at = std::chrono::steady_clock::now();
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
        if (self->open_uni_ > 0) --self->open_uni_;
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
        return 0;
    }
    if (auto s = self->send_.find(stream); s != self->send_.end()) {
        if (s->second.sent_offset < s->second.end_offset) s->second.failed = true;
    }
    if (auto it = self->recv_.find(stream); it != self->recv_.end()) it->second.closed = true;
    self->notify();
    return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t code, void* user_data,
                                void*) {
    auto* self = self_of(user_data);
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
    SendBuffer& sb = it->second;
    const std::uint64_t acked = offset + len;
    while (!sb.chunks.empty() && sb.front_offset + sb.chunks.front().size() <= acked) {
        sb.front_offset += sb.chunks.front().size();
        sb.chunks.pop_front();
    }
    return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
    self_of(user_data)->notify();
    return 0;
}

int Connection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                                 void* user_data) {
    auto* self = self_of(user_data);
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
    self_of(user_data)->stateless_reset_ = true;
    return 0;
}

void Connection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int Connection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
}

}  // namespace kestrune::quic_client
