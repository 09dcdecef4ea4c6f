#pragma once
// One QUIC client connection: ngtcp2 with GnuTLS over an Asio UDP socket.
//
// The socket's receive loop, the expiry timer and every ngtcp2 call run on the connection's strand, and
// so must every member below: the caller's coroutine runs on that strand too. ngtcp2's callbacks only
// queue what arrives and wake the caller: datagrams, the complete messages of incoming unidirectional
// streams (each a length prefix and one payload, assembled here as their bytes arrive, so a slow stream
// holds back neither datagrams nor other streams), the bidirectional stream's bytes and a terminal
// error. The caller takes from the queues when it is ready. A wait that is cancelled (a lost race)
// therefore loses nothing, and packets keep being read and acknowledged while the caller is busy
// elsewhere, e.g. waiting on a full channel. The socket is the platform's (udp_link.hpp); the pure parts
// are the stream messages (stream_message.hpp) and the send queues (send_queue.hpp).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/result.hpp"
#include "quic_client/quic_url.hpp"
#include "quic_client/send_queue.hpp"
#include "quic_client/stream_message.hpp"
#include "quic_client/tls.hpp"
#include "quic_client/udp_link.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace kestrune::quic_client {

// ngtcp2 leaves every transport parameter at zero, under which the relay could send nothing at all, so
// the client announces ordinary limits of its own.
struct TransportLimits {
    std::uint64_t max_datagram_frame_size = 65535;
    // Given back one by one as ngtcp2 frees incoming streams. Enough that a relay sending a message per
    // stream is not held to a hundred per round trip; an unfinished stream costs little (see
    // max_buffered_stream_bytes).
    std::uint64_t max_streams_uni = 1000;
    std::uint64_t stream_window = 256 * 1024;
    // Given back as data arrives (see on_recv_stream_data); the stream windows bound the memory.
    std::uint64_t connection_window = 4 * 1024 * 1024;
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
    // Datagrams waiting for the caller; the oldest is dropped when either bound is reached.
    std::size_t max_queued_datagrams = 4096;
    std::size_t max_queued_datagram_bytes = 8 * 1024 * 1024;
    // The largest payload an incoming stream may announce; a larger one is refused with a WARN line.
    std::uint32_t max_stream_payload = 1'000'000;
    // Bytes of unfinished stream messages held at once; past it a stream gets no more credit until
    // others finish, so many large streams cost no more than this.
    std::size_t max_buffered_stream_bytes = 16 * 1024 * 1024;
    // A stream that gets no byte for this long is given up with a WARN line. A write that gets none of
    // its bytes out for this long (no credit from the relay) gives up alike.
    std::chrono::milliseconds stream_stall_limit{10'000};
};

class Connection : public std::enable_shared_from_this<Connection>, private PacketSink {
public:
    // Opens a UDP socket on the unspecified address of the server's family (0.0.0.0:0 for IPv4), connects
    // it to the server and starts the handshake. Call on `strand`.
    static Result<std::shared_ptr<Connection>> start(Strand strand, const QuicServer& server,
                                                     std::shared_ptr<const TlsClientConfig> tls,
                                                     TransportLimits limits = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Strand& strand() const { return strand_; }

    // Completes when the handshake is done (and the ALPN checked) or the connection has failed.
    runtime::Task<Result<void>> handshake();

    Result<std::int64_t> open_bidi_stream();
    // Completes when every byte has been handed to the transport; fails when none goes out for
    // limits.stream_stall_limit.
    runtime::Task<Result<void>> write_all(std::int64_t stream, std::string bytes);
    // Fills `out` completely from the stream; fails when it finishes, is reset or the connection ends first,
    // or when no byte arrives for limits.stream_stall_limit.
    runtime::Task<Result<void>> read_exact(std::int64_t stream, std::span<std::uint8_t> out);

    // Rung when a datagram, a stream message or the end arrives (and on other changes). Its waits end
    // with operation_aborted when cancelled, as the runtime's races expect.
    const runtime::Notify& wake() const { return wake_; }
    bool has_datagram() const { return !datagrams_.empty(); }
    bool has_stream_message() const { return !stream_messages_.empty(); }
    // Moves every queued datagram (or stream payload) into `out`, oldest first.
    void take_datagrams(std::deque<std::string>& out);
    void take_stream_messages(std::deque<std::string>& out);
    // Why the connection ended, once it has.
    const std::optional<std::string>& failure() const { return failure_; }

    // Sends an application close with this code and reason at once.
    void close(std::uint64_t code, std::string_view reason);
    // Ends the socket and timers. An established connection that was not closed explicitly is closed
    // with code 0 and no reason, so the relay frees it at once. Idempotent; also done by the destructor.
    void release();

    std::uint64_t dropped_datagrams() const { return dropped_datagrams_; }
    // Streams whose state is kept here or in ngtcp2: the bidirectional one and unfinished messages.
    std::size_t tracked_streams() const { return recv_.size() + uni_.size() + open_uni_; }

private:
    struct SendStream {
        SendQueue queue;
        bool failed = false;
    };
    struct RecvStream {  // the bidirectional stream's side
        std::string data;
        std::size_t pos = 0;  // bytes of `data` already taken
        bool fin = false;
        bool reset = false;
        std::uint64_t reset_code = 0;
        bool closed = false;        // ngtcp2 has freed the stream
        std::uint64_t prepaid = 0;  // credit given ahead for bytes a read is waiting for
    };
    struct UniStream {  // an incoming stream whose message is not complete yet
        explicit UniStream(std::uint32_t max_payload) : message(max_payload) {}
        StreamMessage message;
        std::chrono::steady_clock::time_point progress_at;
        std::uint64_t withheld = 0;  // credit owed while the buffer budget is spent
    };
    using UniMap = std::unordered_map<std::int64_t, UniStream>;

    // Every end of the connection goes through end(): what is said to the peer, what the caller is
    // told, and whether the socket and timers go too.
    enum class ToPeer {
        not_yet,  // nothing goes out now (the socket failed): a later close may still try
        nothing,  // over without a word: the peer closed or reset, or the connection timed out
        close,    // a CONNECTION_CLOSE with `ccerr` goes out, unless one has already
    };
    struct Ending {
        ToPeer to_peer = ToPeer::not_yet;
        ngtcp2_ccerr ccerr{};
        std::optional<std::string> failure;  // kept for the caller; the first one stays
        bool release = false;
    };
    void end(Ending ending);
    static Ending failed(std::string why, ToPeer to_peer = ToPeer::not_yet);
    static Ending failed_with_close(std::string why, const ngtcp2_ccerr& ccerr);

    Connection(Strand strand, const QuicServer& server, std::shared_ptr<const TlsClientConfig> tls,
               TransportLimits limits);
    Result<void> init();

    // PacketSink: the receive loop of the socket.
    bool on_packet(std::span<const std::uint8_t> packet) override;
    bool on_packets_read() override;
    bool on_receive_error(const boost::system::error_code& ec) override;
    bool may_gather() const override { return handshake_completed_; }

    void feed_packet(std::span<const std::uint8_t> packet);
    void flush();
    // A flush at the end of this turn of the strand: what the reads of a batch of streams give back
    // (window credit, stream credit, acknowledgements) goes out together.
    void flush_soon();
    void send_close(const ngtcp2_ccerr& ccerr);
    void arm_expiry();
    void on_expiry();
    void notify();
    runtime::Task<void> wait_change();
    // wait_change, woken at the latest when `since` is stream_stall_limit ago; false (after a WARN line)
    // when that time has already come.
    runtime::Task<bool> wait_progress(std::int64_t stream, std::chrono::steady_clock::time_point since);
    void consumed(RecvStream& rs, std::int64_t stream, std::size_t n);
    void on_uni_data(UniMap::iterator it, std::span<const std::uint8_t> bytes, bool fin);
    // Forgets an unfinished stream; `stop` asks the relay to stop sending the rest (STOP_SENDING).
    void end_uni(UniMap::iterator it, bool stop);
    void stop_refused_streams();
    void give_withheld_credit();
    void arm_stall_check();
    void on_stall_check();
    std::string peer_close_text() const;

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    static int on_recv_crypto_data(ngtcp2_conn*, ngtcp2_encryption_level, std::uint64_t, const std::uint8_t*,
                                   std::size_t, void*);
    static int on_handshake_completed(ngtcp2_conn*, void*);
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t, const std::uint8_t*,
                                   std::size_t, void*, void*);
    static int on_stream_open(ngtcp2_conn*, std::int64_t, void*);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t, std::uint64_t, void*, void*);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void*);
    static int on_acked_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void*);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*);
    static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void*);
    static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void*);
    static void on_rand(std::uint8_t*, std::size_t, const ngtcp2_rand_ctx*);
    static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid*, std::uint8_t*, std::size_t, void*);

    Strand strand_;
    QuicServer server_;
    std::shared_ptr<const TlsClientConfig> tls_;
    TransportLimits limits_;
    std::unique_ptr<UdpLink> link_;
    boost::asio::steady_timer expiry_timer_;
    runtime::Notify wake_;                   // rung by every change the caller may wait for
    boost::asio::steady_timer stall_timer_;  // the next unfinished stream's stall deadline
    bool stall_pending_ = false;
    TlsSession session_;
    ngtcp2_conn* conn_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_sockaddr_union local_addr_{};
    ngtcp2_socklen local_len_ = 0;
    ngtcp2_sockaddr_union remote_addr_{};
    ngtcp2_socklen remote_len_ = 0;

    std::vector<std::uint8_t> tx_buf_;  // packets of one flush, back to back

    ngtcp2_tstamp armed_expiry_ = 0;
    bool expiry_pending_ = false;
    std::uint64_t expiry_generation_ = 0;

    bool handshake_completed_ = false;
    bool closed_ = false;  // a CONNECTION_CLOSE went out, or the peer's arrived
    bool released_ = false;
    bool flush_posted_ = false;
    bool stateless_reset_ = false;
    std::string tls_failure_;
    std::optional<std::string> failure_;

    std::unordered_map<std::int64_t, SendStream> send_;
    std::unordered_map<std::int64_t, RecvStream> recv_;
    UniMap uni_;
    std::size_t open_uni_ = 0;           // incoming streams ngtcp2 still keeps, finished ones included
    std::size_t uni_buffered_ = 0;       // bytes held in uni_
    std::vector<std::int64_t> to_stop_;  // streams to stop once the packet being read is done
    std::deque<std::string> stream_messages_;
    std::deque<std::string> datagrams_;
    std::size_t datagram_bytes_ = 0;
    std::uint64_t dropped_datagrams_ = 0;
    std::uint64_t dropped_reported_ = 0;
};

}  // namespace kestrune::quic_client
