// What the trust policy reads, whatever the bytes are: each TLS library parses them itself.
#include "trust/roots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/cert_folder.hpp"
#include "support/env.hpp"

namespace kestrune::trust {

// For gtest's messages: the encoding and the first bytes, not the object's memory.
void PrintTo(const Certificates& certs, std::ostream* out) {
    *out << (certs.encoding == Encoding::Pem ? "PEM " : "DER ") << certs.bytes.size() << " bytes \""
         << certs.bytes.substr(0, 24) << (certs.bytes.size() > 24 ? "…\"" : "\"");
}

namespace {

TEST(TrustRoots, TheSystemGivesRoots) {
    EXPECT_FALSE(system_roots().empty()) << "no bundle of the distribution's, or no ROOT store";
}

TEST(TrustRoots, TheVariablesAddToTheSystemsRootsInTheirOrder) {
    test::CertFolder folder;
    test::set_env("SSL_CERT_FILE", std::nullopt);
    test::set_env("SSL_CERT_DIR", std::nullopt);
    const std::vector<Certificates> system = root_certificates();
    EXPECT_EQ(system, system_roots());

    const std::string file = folder.write(std::filesystem::path(u8"Zoë 山田/bundle.pem"), "the file");
    // Of these, only the certificates by OpenSSL's hashed names are read, in the order of their names.
    for (const char* name : {"0123abcd.0", "0123ABCD.1", "0123abcd.10", "0123abcd.r0", "0123abcd", "0123abcd.",
                             "123abcd.0", "0123abcg.0", "0123abcd.0x", "x0123abcd.0", "ca.pem"})
        folder.write(std::filesystem::path(u8"dir 山田") / name, name);
    folder.write(std::filesystem::path(u8"dir 山田/89abcdef.0/a folder"), "not read");
    folder.write(std::filesystem::path(u8"second/fedcba98.0"), "the second folder");
    test::set_env("SSL_CERT_FILE", file);
    test::set_env("SSL_CERT_DIR", folder.path(u8"dir 山田") + kFolderListSeparator + kFolderListSeparator +
                                      folder.path(u8"gone") + kFolderListSeparator + folder.path(u8"second"));

    const std::vector<Certificates> added = {
        {Encoding::Pem, "the file"},    {Encoding::Pem, "0123ABCD.1"},        {Encoding::Pem, "0123abcd.0"},
        {Encoding::Pem, "0123abcd.10"}, {Encoding::Pem, "the second folder"},
    };
    const std::vector<Certificates> all = root_certificates();
    ASSERT_GE(all.size(), system.size());
    EXPECT_TRUE(std::equal(system.begin(), system.end(), all.begin())) << "the system's roots first";
    EXPECT_EQ(std::vector<Certificates>(all.begin() + static_cast<std::ptrdiff_t>(system.size()), all.end()), added);
}

}  // namespace
}  // namespace kestrune::trust
