// A small table-driven command-line parser of our own. The packaged parsers accept what this program
// must refuse: CLI11 2.1.2 and cxxopts 3.1.1 read hexadecimal and octal numbers, wrap "--depth=-1" to
// 2^64-1, take "--chart=false", allow an option twice and take a value beginning with '-' without "=";
// CLI11 also exits with its own codes instead of 2. The help is generated from the same table.
#include "config/args.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "config/environment.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "logging/log_file.hpp"

namespace kestrune::config {
namespace {

// The value kinds an option can take. Text and OptText are parsed alike and both go through
// store_text; OptText's store writes an optional field, so giving the option, even with an empty
// value, makes it present. The three number kinds differ only in the range parse_decimal accepts,
// and Switch takes no value.
enum class Kind { Text, OptText, U16, I32, U64, Switch };

// One row of the option table: the long name matched after "--", the text shown in help, and one
// store function matching the kind, which parse_args calls once the value has passed its checks.
struct OptionSpec {
    std::string_view name;        // long name without "--"
    std::string_view value_name;  // empty for switches
    std::string_view help;
    Kind kind;
    std::string_view default_text;  // shown as "[default: ...]" when not empty
    // Text kinds use store_text, Switch uses store_flag and the number kinds use store_number; the
    // other pointers stay null for that row. store_number gets the signed value for I32 and the
    // unsigned one for U16 and U64, with 0 in the other argument.
    void (*store_text)(Args&, std::string) = nullptr;
    void (*store_flag)(Args&) = nullptr;
    // Numbers are validated into the field's range before they are stored.
    void (*store_number)(Args&, std::int64_t, std::uint64_t) = nullptr;
};

constexpr std::string_view kSymbolHelp = "Stock symbol (e.g. ABAT). Optional for GUI \xE2\x80\x94 prompts if omitted";

// Help lists the options in this order, and a row's index is the option's slot in parse_args' seen
// array. default_text only feeds the help; the values used when an option is absent are the
// initializers of Args.
const OptionSpec kOptions[] = {
    {"host", "HOST", "IBKR host", Kind::Text, kDefaultBrokerHost,
     [](Args& a, std::string v) { a.host = std::move(v); }},
    {"port", "PORT", "IBKR port", Kind::U16, "30401", nullptr, nullptr,
     [](Args& a, std::int64_t, std::uint64_t u) { a.port = static_cast<std::uint16_t>(u); }},
    {"client-id", "CLIENT_ID", "IBKR client ID", Kind::I32, "1100", nullptr, nullptr,
     [](Args& a, std::int64_t s, std::uint64_t) { a.client_id = static_cast<std::int32_t>(s); }},
    {"ibkr-rows", "IBKR_ROWS", "Number of depth rows to request from IBKR", Kind::I32, "10", nullptr, nullptr,
     [](Args& a, std::int64_t s, std::uint64_t) { a.ibkr_rows = static_cast<std::int32_t>(s); }},
    {"depth", "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)", Kind::U64, "15", nullptr, nullptr,
     [](Args& a, std::int64_t, std::uint64_t u) { a.depth = u; }},
    {"luld-enabled", "", "Enable LULD price band display on startup", Kind::Switch, "", nullptr,
     [](Args& a) { a.luld_enabled = true; }},
    {"chart", "", "Enable price chart on startup", Kind::Switch, "", nullptr, [](Args& a) { a.chart = true; }},
    {"remote", "REMOTE", "Remote WebSocket URL for L2 relay", Kind::Text, kDefaultRemote,
     [](Args& a, std::string v) { a.remote = std::move(v); }},
    {"api-key", "API_KEY",
     "API key for tarnvelde-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
     "?api_key=<key>",
     Kind::OptText, "", [](Args& a, std::string v) { a.api_key = std::move(v); }},
    {"direct", "",
     "Connect directly to IBKR TWS/Gateway instead of via the tarnvelde-api relay. Use this when the "
     "relay is unavailable",
     Kind::Switch, "", nullptr, [](Args& a) { a.direct = true; }},
    {"quic-url", "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)", Kind::Text, kDefaultQuicUrl,
     [](Args& a, std::string v) { a.quic_url = std::move(v); }},
    {"protocol", "PROTOCOL", "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)", Kind::Text, "ws",
     [](Args& a, std::string v) { a.protocol = std::move(v); }},
    {"log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", Kind::Text, "info",
     [](Args& a, std::string v) { a.log_level = std::move(v); }},
    {"log-file", "LOG_FILE",
     "Log file path, emptied at start; writing stops at 64 MiB until the next start, and repeats of one "
     "line are counted",
     Kind::Text, log::default_log_file(), [](Args& a, std::string v) { a.log_file = std::move(v); }},
};

// Decimal only: an optional sign ('-' only for signed kinds), then digits; nothing else.
template <class T>
bool parse_decimal(std::string_view text, T& out) {
    // A leading '+' is dropped for every kind; a '-' is refused for unsigned kinds and, alone, for
    // signed ones. Every remaining character must be a digit, so "0x10", " 5" and "1e3" fail.
    // from_chars then rejects values outside T: "70000" into uint16_t gives result_out_of_range
    // and false, while "+65535" gives 65535.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    if constexpr (std::is_unsigned_v<T>) {
        if (text.front() == '-') return false;
    } else {
        if (text.front() == '-' && text.size() == 1) return false;
    }
    // The digit check starts after a leading '-', which can only be there for a signed T.
    for (std::size_t i = (text.front() == '-') ? 1 : 0; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Falls back to "kestrune-tui" when there is no first word, when it is empty, or when it ends in a
// separator so that no file name remains.
std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return "kestrune-tui";
    const std::string_view p = program_file_name(argv[0]);
    return p.empty() ? std::string("kestrune-tui") : std::string(p);
}

std::string usage_line(const std::string& prog) { return fmt::format("Usage: {} [OPTIONS] [SYMBOL]", prog); }

// Switches show only "--name"; the others add the value name, e.g. "--port <PORT>".
std::string option_label(const OptionSpec& o) {
    if (o.kind == Kind::Switch) return fmt::format("--{}", o.name);
    return fmt::format("--{} <{}>", o.name, o.value_name);
}

// The label column is padded to the longest label, 23 characters for "--client-id <CLIENT_ID>",
// after a six-space indent, so every help text starts at column 29. Defaults are appended only for
// options that take a value and have a default text, so api-key shows none.
std::string help_text(const std::string& prog) {
    std::string out = "Level II market depth viewer\n\n";
    out += usage_line(prog) + "\n\nArguments:\n";
    out += fmt::format("  [SYMBOL]  {}\n\nOptions:\n", kSymbolHelp);
    std::size_t width = 0;
    for (const auto& o : kOptions) width = std::max(width, option_label(o).size());
    for (const auto& o : kOptions) {
        std::string line = fmt::format("      {:<{}}  {}", option_label(o), width, o.help);
        if (o.kind != Kind::Switch && !o.default_text.empty()) line += fmt::format(" [default: {}]", o.default_text);
        out += line + "\n";
    }
    // "-h, --help" sits where the four-space indent of the long-only options begins.
    out += fmt::format("  {:<{}}  Print help\n", "-h, --help", width + 4);
    return out;
}

// Every usage error has this shape: the message, the usage line, then the pointer to --help.
UsageError usage_error(const std::string& prog, const std::string& what) {
    return UsageError{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", what, usage_line(prog))};
}

// Linear search over the table. Names must match exactly, so an abbreviation such as "--dep" is
// unknown.
const OptionSpec* find_option(std::string_view name) {
    for (const auto& o : kOptions)
        if (o.name == name) return &o;
    return nullptr;
}

// The range quoted in invalid-number messages, matching what parse_decimal accepts for each
// field's type.
std::string range_text(Kind kind) {
    switch (kind) {
        case Kind::U16: return "a decimal integer from 0 to 65535";
        case Kind::I32: return "a decimal integer from -2147483648 to 2147483647";
        case Kind::U64: return "a decimal integer from 0 to 18446744073709551615";
        default: return "a value";
    }
}

}  // namespace

// Walks the words once, left to right, and returns on the first problem, so later words are never
// looked at. "-h" or "--help" wins over any later error but not over an earlier one. Options may
// come before or after the symbol, and at most one positional word is accepted.
ParseOutcome parse_args(const std::vector<std::string>& argv) {
    const std::string prog = program_name(argv);
    Args args;
    // One flag per table row, so a repeated option is refused even when its two values agree.
    bool seen[std::size(kOptions)] = {};
    bool only_positional = false;

    auto take_positional = [&](const std::string& value) -> std::optional<UsageError> {
        if (!valid_utf8(value)) return usage_error(prog, "invalid UTF-8 was detected in the argument");
        if (args.symbol) return usage_error(prog, fmt::format("unexpected argument '{}' found", value));
        args.symbol = value;
        return std::nullopt;
    };

    // Word 0 is the program name and only appears in messages.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // After "--", every word, even "-h" or "--port", is taken as the symbol.
        if (only_positional) {
            if (auto err = take_positional(arg)) return *err;
            continue;
        }
        if (arg == "--") {
            only_positional = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") return HelpRequested{help_text(prog)};
        // More than two characters are required so that a bare "--", handled above, never reaches
        // here.
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string_view body = std::string_view(arg).substr(2);
            std::optional<std::string> attached;
            if (auto eq = body.find('='); eq != std::string_view::npos) {
                attached = std::string(body.substr(eq + 1));
                body = body.substr(0, eq);
            }
            const OptionSpec* opt = find_option(body);
            // Invalid UTF-8 gets its own message instead of the argument being quoted.
            if (!opt) {
                if (!valid_utf8(arg)) return usage_error(prog, "invalid UTF-8 was detected in the argument");
                return usage_error(prog, fmt::format("unexpected argument '--{}' found", body));
            }
            const std::size_t index = static_cast<std::size_t>(opt - kOptions);
            const std::string label = option_label(*opt);
            // Checked before a switch's attached value or an option's value, so "--chart --chart"
            // and "--port 1 --port 1" both fail here.
            if (seen[index])
                return usage_error(prog, fmt::format("the argument '{}' cannot be used multiple times", label));
            seen[index] = true;
            if (opt->kind == Kind::Switch) {
                if (attached)
                    return usage_error(prog, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                         *attached, label));
                opt->store_flag(args);
                continue;
            }
            std::string value;
            if (attached) {
                value = std::move(*attached);
            } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
                value = argv[++i];
            } else {
                return usage_error(prog, fmt::format("a value is required for '{}' but none was supplied", label));
            }
            if (!valid_utf8(value)) return usage_error(prog, "invalid UTF-8 was detected in the argument");
            auto bad_number = [&] {
                return usage_error(
                    prog, fmt::format("invalid value '{}' for '{}': expected {}", value, label, range_text(opt->kind)));
            };
            switch (opt->kind) {
                case Kind::Text:
                // Text values get no check beyond the UTF-8 test, so an empty string is stored as
                // given.
                case Kind::OptText: opt->store_text(args, std::move(value)); break;
                // Each number is parsed into the field's own type, so the range check is that
                // type's range.
                case Kind::U16: {
                    std::uint16_t v;
                    if (!parse_decimal(value, v)) return bad_number();
                    opt->store_number(args, 0, v);
                    break;
                }
                case Kind::I32: {
                    std::int32_t v;
                    if (!parse_decimal(value, v)) return bad_number();
                    opt->store_number(args, v, 0);
                    break;
                }
                case Kind::U64: {
                    std::uint64_t v;
                    if (!parse_decimal(value, v)) return bad_number();
                    opt->store_number(args, 0, v);
                    break;
                }
                case Kind::Switch: break;
            }
            continue;
        }
        // Any other word beginning with '-' and longer than one character, such as "-x" or "-5",
        // is an unknown option. A lone "-" falls through and becomes the symbol.
        if (arg.size() > 1 && arg[0] == '-') {
            if (!valid_utf8(arg)) return usage_error(prog, "invalid UTF-8 was detected in the argument");
            return usage_error(prog, fmt::format("unexpected argument '{}' found", arg));
        }
        if (auto err = take_positional(arg)) return *err;
    }
    return args;
}

// Help goes to standard output with status 0 and usage errors go to standard error with status 2;
// only a successful parse returns.
Args parse_args_or_exit(int argc, char** argv) {
    auto outcome = parse_args(command_line(argc, argv));
    if (auto* help = std::get_if<HelpRequested>(&outcome)) {
        std::fwrite(help->text.data(), 1, help->text.size(), stdout);
        std::fflush(stdout);
        std::exit(0);
    }
    if (auto* err = std::get_if<UsageError>(&outcome)) {
        log::write_stderr(err->text);
        std::exit(2);
    }
    return std::get<Args>(std::move(outcome));
}

}  // namespace kestrune::config
