/*
 * Finds, masks and adds the api_key query parameter in URLs and in free text. mask_values is the
 * one scanner behind both maskers, and each caller passes in the test that ends a value.
 * url_api_keys recognizes a parameter by the same rule, right after '?' or '&', so the values it
 * lists are the non-empty ones mask_api_key replaces. append_api_key writes keys through
 * percent_encode, so a key it adds holds no character that would end a value early.
 */
#include "logging/api_key.hpp"

namespace kestrune::log {

namespace {

// The character that ends a value is not consumed; the next pass copies it, so "a?api_key=xyz&b=1"
// becomes "a?api_key=***&b=1". A match at offset 0 has no '?' or '&' before it and is copied
// unchanged.
template <class EndsValue>
std::string mask_values(std::string_view url, EndsValue ends_value) {
    static constexpr std::string_view kParam = "api_key=";
    std::string out;
    out.reserve(url.size());
    std::size_t i = 0;
    while (i < url.size()) {
        if (i > 0 && (url[i - 1] == '?' || url[i - 1] == '&') && url.substr(i).starts_with(kParam)) {
            out.append(kParam);
            out.append("***");
            i += kParam.size();
            while (i < url.size() && !ends_value(url[i])) ++i;
            continue;
        }
        out.push_back(url[i]);
        ++i;
    }
    return out;
}

}  // namespace

std::string mask_api_key(std::string_view url) {
    return mask_values(url, [](char c) { return c == '&' || c == '#'; });
}

std::string mask_api_key_in_text(std::string_view text) {
    // Text that never names the parameter is returned as a copy without the per-character scan.
    if (text.find("api_key=") == std::string_view::npos) return std::string(text);
    return mask_values(text, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F || ch == '&' || ch == '#' || ch == '"' || ch == '\'' || ch == ',' || ch == ';' ||
               ch == ')' || ch == ']' || ch == '}' || ch == '>';
    });
}

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '%' with two hex digits becomes its byte; anything else stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must lie inside the text. "a%2Bb" gives "a+b", while "%zz" or a trailing
        // "%4" is copied as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::vector<std::string> url_api_keys(std::string_view url) {
    static constexpr std::string_view kParam = "api_key=";
    std::vector<std::string> out;
    // The scan starts at 1 because a parameter must follow '?' or '&'. Setting i to the value's
    // end lets the loop's increment step over the terminator, so a following "&api_key=" is still
    // checked. For "?api_key=a%26b" the list gets "a%26b" and then "a&b".
    for (std::size_t i = 1; i < url.size(); ++i) {
        if ((url[i - 1] != '?' && url[i - 1] != '&') || !url.substr(i).starts_with(kParam)) continue;
        const std::size_t begin = i + kParam.size();
        std::size_t end = begin;
        while (end < url.size() && url[end] != '&' && url[end] != '#') ++end;
        const std::string_view value = url.substr(begin, end - begin);
        if (!value.empty()) {
            out.emplace_back(value);
            if (std::string decoded = percent_decode(value); decoded != value) out.push_back(std::move(decoded));
        }
        i = end;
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
            // The high nibble comes first, then the low one: a space (0x20) becomes "%20" and '&'
            // becomes "%26".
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
