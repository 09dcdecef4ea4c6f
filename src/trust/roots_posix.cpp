// POSIX: the distribution's bundle of trusted roots.
#include <array>

#include "trust/roots.hpp"

namespace kestrune::trust {
namespace {

// Debian's and Ubuntu's (the one Debian's OpenSSL and GnuTLS both default to), Fedora's and RHEL's,
// openSUSE's: the first that can be read. The hashed folder beside Debian's holds the same roots again.
constexpr std::array<const char*, 3> kBundles = {"/etc/ssl/certs/ca-certificates.crt",
                                                 "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"};

}  // namespace

const char kFolderListSeparator = ':';

std::vector<Certificates> system_roots() {
    for (const char* bundle : kBundles)
        if (auto pem = file_bytes(bundle)) return {Certificates{Encoding::Pem, std::move(*pem)}};
    return {};
}

}  // namespace kestrune::trust
