#pragma once
// The root certificates a TLS client verifies its server against, one policy for wss:// (OpenSSL) and
// QUIC (GnuTLS): the system's roots (the distribution's bundle on POSIX, the ROOT certificate store on
// Windows), and added to them, never in their place, the PEM file SSL_CERT_FILE names and the
// certificates in the folders SSL_CERT_DIR lists, by OpenSSL's hashed names (what `openssl rehash`
// writes). The variables and paths may hold any letters: on Windows they are read through the wide
// calls, which OpenSSL's and GnuTLS's own readers do not use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::trust {

enum class Encoding : std::uint8_t { Pem, Der };

// One source's bytes: a PEM text may hold many certificates, a DER blob holds one.
struct Certificates {
    Encoding encoding = Encoding::Pem;
    std::string bytes;

    bool operator==(const Certificates&) const = default;
};

// The system's roots first, then SSL_CERT_FILE's, then SSL_CERT_DIR's, read anew on every call. A file
// that cannot be read adds nothing; each TLS library skips what it cannot parse.
std::vector<Certificates> root_certificates();

// A file's bytes; nothing when it cannot be read.
std::optional<std::string> file_bytes(const std::filesystem::path& path);

// The platform's part, one file per platform (roots_posix.cpp, roots_windows.cpp).
std::vector<Certificates> system_roots();
// The character between SSL_CERT_DIR's folders: ':' on POSIX, ';' on Windows, as OpenSSL splits it.
extern const char kFolderListSeparator;

}  // namespace kestrune::trust
