#include "ws_client/send_watch.hpp"

// linux/tcp.h carries tcpi_bytes_acked, which glibc's netinet/tcp.h lacks; the two clash, so this file
// includes no Asio.
#include <cstddef>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kestrune::ws_client {

std::optional<SendSample> sample_send_queue(int fd) noexcept {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // An older kernel fills less of the struct; without the counter progress cannot be told.
    if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return SendSample{static_cast<std::uint64_t>(queued), info.tcpi_bytes_acked};
}

}  // namespace kestrune::ws_client
