// Windows: the current user's ROOT certificate store, which holds the machine's roots too.
#include <windows.h>

#include <wincrypt.h>

#include "trust/roots.hpp"

namespace kestrune::trust {

const char kFolderListSeparator = ';';

std::vector<Certificates> system_roots() {
    std::vector<Certificates> out;
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return out;
    for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = ::CertEnumCertificatesInStore(store, cert))
        out.push_back({Encoding::Der, std::string(reinterpret_cast<const char*>(cert->pbCertEncoded),
                                                  static_cast<std::size_t>(cert->cbCertEncoded))});
    ::CertCloseStore(store, 0);
    return out;
}

}  // namespace kestrune::trust
