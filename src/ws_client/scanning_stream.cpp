#include "ws_client/scanning_stream.hpp"

#include <algorithm>
#include <cstring>

namespace kestrune::ws_client {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

ScanningStream::ScanningStream(std::unique_ptr<Transport> transport)
    : next_(std::move(transport)), gather_(next_->get_executor()) {}

void ScanningStream::start_scanning() noexcept {
    mode_ = mode_ == Mode::HeaderPassed ? Mode::Frames : Mode::Everything;
}

void ScanningStream::teardown_begun() {
    mode_ = Mode::Everything;
    if (on_teardown_) on_teardown_();
}

void ScanningStream::cut() noexcept {
    cut_ = true;
    boost::system::error_code ignored;
    next_->socket().close(ignored);
}

// Beast asks for more only inside a message it was handed, so a closed gate with bytes here means the
// reader's and Beast's view of the stream part: from then on Beast has it all, as it had before the
// reader took frames at all.
bool ScanningStream::beast_may_read() noexcept {
    if (in_.size() == 0) return false;
    if (mode_ == Mode::Frames && !scanner_.message_open()) mode_ = Mode::Everything;
    return true;
}

// During the upgrade up to the response header's end, then the open message, or everything.
std::size_t ScanningStream::give(boost::asio::mutable_buffer into) noexcept {
    const auto bytes = held().first(std::min(into.size(), in_.size()));
    std::size_t n = bytes.size();
    if (mode_ == Mode::Upgrade) {
        n = 0;
        while (n < bytes.size() && mode_ == Mode::Upgrade) {
            header_tail_ = (header_tail_ << 8) | bytes[n++];
            if (header_tail_ == 0x0d0a0d0a) mode_ = Mode::HeaderPassed;  // "\r\n\r\n"
        }
    } else if (mode_ == Mode::Frames) {
        n = scanner_.pass(bytes);
    }
    if (n != 0) std::memcpy(into.data(), bytes.data(), n);
    in_.consume(n);
    return n;
}

void ScanningStream::start_read(Transport::IoHandler done) { next_->read_some(in_.prepare(kChunk), std::move(done)); }

// Past the upgrade only: its packets come a round trip apart.
void ScanningStream::read_done(const boost::beast::error_code& ec, std::size_t n) noexcept {
    in_.commit(n);
    const bool upgraded = mode_ == Mode::Frames || mode_ == Mode::Everything;
    gather_.read_done(n, !ec && upgraded && runtime::low_water_holds_reads() && next_->emptied(n, kChunk));
}

}  // namespace kestrune::ws_client
