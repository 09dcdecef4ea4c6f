/*
 * Covers the API-key helpers that keep a key out of logged URLs. mask_api_key and
 * mask_api_key_in_text replace each api_key query value with ***, and url_api_keys lists every
 * value both as written and percent-decoded. percent_encode and append_api_key build the URL. The
 * last two tests chain building and masking, checking that a key containing separators is still
 * hidden whole.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/api_key.hpp"

namespace kestrune::log {
namespace {

TEST(MaskApiKey, Table) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Only a parameter named exactly api_key, right after '?' or '&', is masked, and its value
    // ends at '&' or '#'. Text with no '?' is left alone. A '?' that comes after '#' still opens a
    // query for masking, matching where append_api_key puts the key.
    const Case cases[] = {
        {"wss://h/api/ws/l2?api_key=secret", "wss://h/api/ws/l2?api_key=***"},
        {"wss://h/p?api_key=secret&x=1", "wss://h/p?api_key=***&x=1"},
        {"wss://h/p?x=1&api_key=secret#frag", "wss://h/p?x=1&api_key=***#frag"},
        {"wss://h/p?api_key=", "wss://h/p?api_key=***"},
        {"wss://h/p?api_key=a&api_key=b", "wss://h/p?api_key=***&api_key=***"},
        {"wss://h/p", "wss://h/p"},
        {"wss://h/p?my_api_key=secret", "wss://h/p?my_api_key=secret"},
        {"wss://h/p?x=api_key=secret", "wss://h/p?x=api_key=secret"},
        {"api_key=secret", "api_key=secret"},
        {"wss://h/p#frag?api_key=k", "wss://h/p#frag?api_key=***"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.in), c.out) << c.in;
}

// In a log message a URL sits among other words: its key ends where the URL does.
TEST(MaskApiKeyInText, Table) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Inside text the value also ends at whitespace, quotes, brackets or a comma, so the closing
    // ')' and ", next" after K stay as they are.
    const Case cases[] = {
        {"connect wss://h/l2?api_key=K failed", "connect wss://h/l2?api_key=*** failed"},
        {"(quic://h:1?x=1&api_key=K), next", "(quic://h:1?x=1&api_key=***), next"},
        {"url \"wss://h/?api_key=K\" and 'ws://h?api_key=K2'", "url \"wss://h/?api_key=***\" and 'ws://h?api_key=***'"},
        {"{url: wss://h?api_key=K}; [wss://h?api_key=K]", "{url: wss://h?api_key=***}; [wss://h?api_key=***]"},
        {"<wss://h?api_key=K>\tx", "<wss://h?api_key=***>\tx"},
        {"wss://h?api_key=K&v=1#f", "wss://h?api_key=***&v=1#f"},
        {"a line without a key", "a line without a key"},
        {"api_key=K at the start is no parameter", "api_key=K at the start is no parameter"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_api_key_in_text(c.in), c.out) << c.in;
}

TEST(UrlApiKeys, EveryValueAsWrittenAndDecoded) {
    struct Case {
        std::string_view url;
        std::vector<std::string> keys;
    };
    // A value that decodes differently, such as a%2Fb%26c, is listed raw and then decoded. An
    // empty value is dropped, and %zz%4, which does not decode, is listed only raw.
    const Case cases[] = {
        {"wss://h/api/ws/l2?api_key=K", {"K"}},
        {"quic://h:4433?x=1&api_key=a%2Fb%26c&api_key=two#frag", {"a%2Fb%26c", "a/b&c", "two"}},
        {"wss://h/p?api_key=&api_key=%zz%4", {"%zz%4"}},
        {"wss://h/p?my_api_key=K&x=api_key=K", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(url_api_keys(c.url), c.keys) << c.url;
}

TEST(PercentEncode, Table) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Hex digits come out in upper case. The fourth case is built with an explicit length so that
    // its NUL byte is part of the input.
    const Case cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"k&y#z", "k%26y%23z"},
        {"a b=c?d/e+f%", "a%20b%3Dc%3Fd%2Fe%2Bf%25"},
        {std::string_view("\xff\x00\x7f", 3), "%FF%00%7F"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out);
}

// Unencoded, the '&' would end the masked value and leave "leak#more" in the log.
TEST(PercentEncode, KeyWithSeparatorsIsFullyMasked) {
    const std::string key = "tail&leak#more";
    const auto masked = mask_api_key("wss://h/p?api_key=" + percent_encode(key) + "&x=1");
    EXPECT_EQ(masked, "wss://h/p?api_key=***&x=1");
    EXPECT_EQ(masked.find("leak"), std::string::npos);
}

TEST(AppendApiKey, Table) {
    struct Case {
        std::string url;
        std::optional<std::string> key;
        std::string want;
    };
    // With no key the URL is returned unchanged, while an empty key still adds "api_key=".
    const Case cases[] = {
        {"wss://h/api/ws/l2", std::nullopt, "wss://h/api/ws/l2"},
        {"wss://h/api/ws/l2?x=1", std::nullopt, "wss://h/api/ws/l2?x=1"},
        {"wss://h/api/ws/l2", "k123", "wss://h/api/ws/l2?api_key=k123"},
        {"wss://h/api/ws/l2?x=1", "k123", "wss://h/api/ws/l2?x=1&api_key=k123"},
        {"wss://h/api/ws/l2", "", "wss://h/api/ws/l2?api_key="},
        {"wss://h/api/ws/l2?x=1", "", "wss://h/api/ws/l2?x=1&api_key="},
        // Unreserved characters pass unchanged, as ordinary keys do.
        {"wss://h/p", "A-z_0.9~", "wss://h/p?api_key=A-z_0.9~"},
        // Separators and spaces are percent-encoded, so they cannot split the query or leak past the mask.
        {"wss://h/p", "a&b#c=d e", "wss://h/p?api_key=a%26b%23c%3Dd%20e"},
        {"wss://h/p", " k ", "wss://h/p?api_key=%20k%20"},
        // The parameter goes at the very end; a '?' anywhere, even only in the fragment, selects '&'.
        {"wss://h/p#frag", "k", "wss://h/p#frag?api_key=k"},
        {"wss://h/p#fr?ag", "k", "wss://h/p#fr?ag&api_key=k"},
        {"not a url", "k", "not a url?api_key=k"},
    };
    for (const auto& c : cases) EXPECT_EQ(append_api_key(c.url, c.key), c.want) << c.url;
}

TEST(AppendApiKey, LoggedUrlNeverShowsTheKey) {
    // The last key holds its own "&api_key=", which encoding keeps inside one value, so a single
    // *** covers all of it.
    for (const std::string key : {"plainsecret", "sec&ret", "sec#ret", "a&api_key=b"}) {
        const auto masked = mask_api_key(append_api_key("wss://h/p?x=1", key));
        EXPECT_EQ(masked, "wss://h/p?x=1&api_key=***") << key;
    }
}

}  // namespace
}  // namespace kestrune::log
