#pragma once
// The program's start configuration and its command-line parser.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "logging/log.hpp"

namespace kestrune::config {

inline constexpr const char* kDefaultBrokerHost = "127.0.0.1";
inline constexpr const char* kDefaultRemote = "wss://relay.tarnvelde.com/api/ws/l2";
inline constexpr const char* kDefaultQuicUrl = "quic://relay.tarnvelde.com:4433";

struct Args {
    std::optional<std::string> symbol;
    std::string host = kDefaultBrokerHost;
    std::uint16_t port = 30401;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 15;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = kDefaultRemote;
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = kDefaultQuicUrl;
    std::string protocol = "ws";
    std::string log_level = "info";
    std::string log_file = log::default_log_file();

    bool operator==(const Args&) const = default;
};

// What the parser makes of a command line: the options, a request for help (the help text, for
// standard output, status 0) or a usage error (the text for standard error, status 2).
struct HelpRequested {
    std::string text;
};
struct UsageError {
    std::string text;
};
using ParseOutcome = std::variant<Args, HelpRequested, UsageError>;

// Pure: argv[0] names the program in the usage line (its file name only).
ParseOutcome parse_args(const std::vector<std::string>& argv);

// The process-level form: prints help or the usage error and exits with 0 or 2.
Args parse_args_or_exit(int argc, char** argv);

}  // namespace kestrune::config
