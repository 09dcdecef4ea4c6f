// The cycle of each transport end to end, without a terminal, against a sender at full speed on loopback:
// the real feed, the six forwarders and a UI loop drawing a frame every 100 ms on the real cells, beside
// a one-thread read + decode + apply loop on the same sender (the floor the ratio is taken against).
// The sender is a forked child pinned to the last CPU this process may use; the receiver pins itself
// (sched_setaffinity, inherited by every thread it starts) to 1, 2 and all the other CPUs in turn.
// It sends 88% depth over 300 positions per side, 10% trades whose size is the send time in µs of
// CLOCK_MONOTONIC (rising, and the display lag is read from it), 2% volume, a snapshot every 10 s
// (relays only), the last message a trade from exchange END.
//
//   bench_feed_e2e [--transport ws|wss|quic-datagram|quic-stream|direct] [--messages N] [--cpus 1,2,all]
//                  [--workers K] [--cycle-only 1] [--rate R] [--tls 1] [--busy 1] [--binary PATH]
// ws:            the WebSocket relay (a C++ sender writing raw frames); also a bare Beast read loop.
// quic-datagram: the test QUIC relay, depth, trades and volume as datagrams, snapshots and the END
//                trade on streams; datagrams the kernel drops are counted as lost ("recv" received/sent).
// quic-stream:   the test QUIC relay, every message on a length-prefixed unidirectional stream.
// direct:        the fake TWS, smart-depth rows (a 300-row book per side, then updates), tick-by-tick
//                trades and RT Volume ticks; the cycle is run_direct_cycle.
// --rate R: the sender paces R messages a second (default 0: as fast as it can); "cpus used"
// is then the CPU fraction the receiver needs for that rate.
// --tls 1 (ws): wss:// with a test CA. --busy 1: a spinning process on each receiver CPU a run does
// not use. --binary PATH (ws, with --rate): also the real program in a terminal on the run's CPUs,
// its CPU, wake-ups (voluntary switches, epoll_wait calls) and reads per second beside the bare loop's.
// --workers K: the threads of the runtime the cycle runs on (default 1, a single-thread context; 0: the
// runtime's default count).
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "modes.hpp"

int main(int argc, char** argv) {
    using namespace kestrune::bench;
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view opt = argv[i];
        if (opt == "--messages") o.n = std::stoull(argv[i + 1]);
        else if (opt == "--cpus") o.cpus = argv[i + 1];
        else if (opt == "--workers") o.workers = std::stoul(argv[i + 1]);
        else if (opt == "--rate") o.rate = std::stod(argv[i + 1]);
        else if (opt == "--cycle-only") o.cycle_only = std::string_view(argv[i + 1]) == "1";
        else if (opt == "--transport") o.transport = argv[i + 1];
        else if (opt == "--tls") o.tls = std::string_view(argv[i + 1]) == "1";
        else if (opt == "--busy") o.busy = std::string_view(argv[i + 1]) == "1";
        else if (opt == "--binary") o.binary = argv[i + 1];
    }
    int rc = 2;
    if (o.transport == "wss") o.tls = true;
    if (o.transport == "ws" || o.transport == "wss") rc = run_ws(o);
    else if (o.transport == "quic-datagram") rc = run_quic(o, false);
    else if (o.transport == "quic-stream") rc = run_quic(o, true);
    else if (o.transport == "direct") rc = run_tws(o);
    else std::fprintf(stderr, "unknown transport %s\n", o.transport.c_str());
    if (rc == 0) std::printf("peak RSS %ld KiB\n", peak_rss_kib());
    return rc;
}
