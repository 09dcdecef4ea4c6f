#include "trust/roots.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "config/environment.hpp"

namespace kestrune::trust {
namespace {

namespace fs = std::filesystem;

fs::path path_of(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// OpenSSL's name for a certificate in a hashed folder: the subject's hash in eight hex digits, a dot
// and a number that tells apart the subjects of one hash ("3513523f.0"). CRLs ("3513523f.r0") are not
// certificates. Taken on the native name, which needs no conversion that could fail.
template <class Char>
bool hashed_name(std::basic_string_view<Char> name) {
    auto hex = [](Char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    auto digit = [](Char c) { return c >= '0' && c <= '9'; };
    return name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
           std::all_of(name.begin() + 9, name.end(), digit);
}

void add_folder(const fs::path& folder, std::vector<Certificates>& out) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path name = it->path().filename();
        std::error_code kind;
        if (hashed_name(std::basic_string_view<fs::path::value_type>(name.native())) && it->is_regular_file(kind))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
        if (auto pem = file_bytes(file)) out.push_back({Encoding::Pem, std::move(*pem)});
}

}  // namespace

std::optional<std::string> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::vector<Certificates> root_certificates() {
    std::vector<Certificates> out = system_roots();
    if (auto file = config::environment_value("SSL_CERT_FILE"); file && !file->empty())
        if (auto pem = file_bytes(path_of(*file))) out.push_back({Encoding::Pem, std::move(*pem)});
    const std::string folders = config::environment_value("SSL_CERT_DIR").value_or(std::string());
    for (std::string_view rest = folders; !rest.empty();) {
        const std::size_t end = std::min(rest.find(kFolderListSeparator), rest.size());
        if (end > 0) add_folder(path_of(rest.substr(0, end)), out);
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out;
}

}  // namespace kestrune::trust
