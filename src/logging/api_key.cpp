#include "logging/api_key.hpp"

namespace kestrune::log {

std::string mask_api_key(std::string_view url) {
    static constexpr std::string_view kParam = "api_key=";
    std::string out;
    out.reserve(url.size());
    std::size_t i = 0;
    while (i < url.size()) {
        if (i > 0 && (url[i - 1] == '?' || url[i - 1] == '&') && url.substr(i).starts_with(kParam)) {
            out.append(kParam);
            out.append("***");
            i += kParam.size();
            while (i < url.size() && url[i] != '&' && url[i] != '#') ++i;
            continue;
        }
        out.push_back(url[i]);
        ++i;
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string append_api_key(std::string url, const std::optional<std::string>& api_key) {
    if (!api_key) return url;
    url += url.find('?') == std::string::npos ? "?api_key=" : "&api_key=";
    url += percent_encode(*api_key);
    return url;
}

}  // namespace kestrune::log
