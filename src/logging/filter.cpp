/*
 * Parses log directives (target=level, a bare level or a bare target) and builds the Filter that
 * decides which messages are written. build_filter turns the environment value into directives,
 * falls back to a global Error directive, then lets the program's own directive override the one
 * with its target. Filter::passes picks the most specific matching directive for each message.
 * format_line and mask_secrets shape the written text independently of the filter.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/printable.hpp"

namespace kestrune::log {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is folded to lower case, so `b` must already be lower case, as every word in kWords is.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != b[i]) return false;
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Targets are module paths; anything that could be the start of a condition or a second directive
// is refused rather than guessed at.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (is_space(c) || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    return true;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    // An empty level, as in "target=", means trace; a single digit 0 to 5 becomes the Level with
    // that value.
    if (text.empty()) return Level::Trace;
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
    struct Word {
        std::string_view word;
        Level level;
    };
    static constexpr Word kWords[] = {{"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
                                      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
    for (const auto& w : kWords)
        if (equals_ignore_case(text, w.word)) return w.level;
    return std::nullopt;
}

Result<Directive> parse_directive(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return Error(fmt::format("invalid log directive \"{}\": {}", text, why));
    };
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        // A bare level applies to every target; any other bare word is a target at trace.
        if (!text.empty()) {
            if (auto level = parse_level(text)) return Directive{std::nullopt, *level};
        }
        // An empty directive reaches here, because a level is only tried on non-empty text, and is
        // refused as an invalid target. "mymod" becomes target mymod at trace.
        if (!valid_target(text)) return invalid("invalid target");
        return Directive{std::string(text), Level::Trace};
    }
    // "kestrune::l2=debug" gives target kestrune::l2 at Debug, "=info" fails on its empty target,
    // and "foo=" means foo at trace.
    const auto target = text.substr(0, eq);
    const auto level_text = text.substr(eq + 1);
    if (!valid_target(target)) return invalid("invalid target");
    const auto level = parse_level(level_text);
    if (!level) return invalid(fmt::format("unknown level \"{}\"", level_text));
    return Directive{std::string(target), *level};
}

// max_ rises to the highest level any directive allows, so passes can reject anything above it
// without scanning.
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
    for (const auto& d : directives_)
        if (d.level > max_) max_ = d.level;
}

bool Filter::passes(Level level, std::string_view target) const noexcept {
    if (level == Level::Off || level > max_) return false;
    const Directive* best = nullptr;
    std::size_t best_len = 0;
    // A target matches as a plain string prefix, so "kest" also matches "kestrune". An untargeted
    // directive counts only while no targeted one matches, and among equals the later one wins.
    // With global Error, kestrune=info and kestrune::l2=debug, a Debug message from
    // kestrune::l2::mp passes, while one from kestrune::io fails.
    for (const auto& d : directives_) {
        if (!d.target) {
            if (best == nullptr || !best->target) best = &d;
            continue;
        }
        if (!target.starts_with(*d.target)) continue;
        // Any target beats no target; a longer target beats a shorter one.
        if (best == nullptr || !best->target || d.target->size() >= best_len) {
            best = &d;
            best_len = d.target->size();
        }
    }
    return best != nullptr && level <= best->level;
}

Result<Filter> build_filter(std::optional<std::string_view> env_value, std::string_view program_directive,
                            std::vector<std::string>& notes) {
    std::vector<Directive> directives;
    // Pieces are trimmed and empty ones skipped. A piece that fails to parse is noted and dropped
    // rather than failing the build.
    if (env_value) {
        std::string_view rest = *env_value;
        while (true) {
            const auto comma = rest.find(',');
            const auto piece = trim(rest.substr(0, comma));
            if (!piece.empty()) {
                auto d = parse_directive(piece);
                if (d) directives.push_back(std::move(d.value()));
                else notes.push_back(fmt::format("ignoring {}: {}", kFilterEnvVar, d.error().message));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (directives.empty()) directives.push_back(Directive{std::nullopt, Level::Error});

    // A bad program directive fails the whole build. Otherwise it replaces every directive with
    // its target (two untargeted ones count as equal) or is appended: env "info,kestrune=warn"
    // with "kestrune=debug" gives global Info and kestrune at Debug.
    auto own = parse_directive(program_directive);
    if (!own) return std::move(own).error();
    bool replaced = false;
    for (auto& d : directives) {
        if (d.target == own.value().target) {
            d = own.value();
            replaced = true;
        }
    }
    if (!replaced) directives.push_back(std::move(own.value()));
    return Filter(std::move(directives));
}

std::string format_line(long long unix_seconds, long microseconds, Level level, std::string_view target,
                        std::string_view message) {
    static constexpr std::string_view kNames[] = {"  OFF", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    const auto idx = static_cast<std::size_t>(level);
    const std::string_view name = idx < std::size(kNames) ? kNames[idx] : kNames[0];
    // The civil calendar of <chrono>: the same on every platform, with no time zone involved.
    using namespace std::chrono;
    const sys_seconds t{seconds(unix_seconds)};
    // floor keeps the time of day non-negative before 1970. 86399 seconds with 5 microseconds
    // prints 1970-01-01T23:59:59.000005Z.
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss clock{t - day};
    std::string line =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                    clock.minutes().count(), clock.seconds().count(), microseconds, name);
    // The 3 extra bytes are ": " and the newline.
    line.reserve(line.size() + target.size() + message.size() + 3);
    auto append = [&line](std::string_view text) {
        if (plain_ascii(text)) line.append(text);
        else append_printable(line, text);
    };
    append(target);
    line += ": ";
    append(message);
    line.push_back('\n');
    return line;
}

std::string mask_secrets(std::string_view message, const std::vector<std::string>& secrets) {
    std::vector<std::string_view> order;
    for (const auto& s : secrets)
        if (!s.empty() && message.find(s) != std::string_view::npos) order.emplace_back(s);
    if (order.empty()) return std::string(message);
    // Longest first, so where one secret begins another the longer one is masked whole: with "abc"
    // and "abcdef", "xabcdefy" becomes "x***y". The scan resumes after each masked run, so matches
    // never overlap.
    std::stable_sort(order.begin(), order.end(), [](auto a, auto b) { return a.size() > b.size(); });
    std::string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        const auto rest = message.substr(i);
        const auto hit = std::find_if(order.begin(), order.end(), [&](auto s) { return rest.starts_with(s); });
        if (hit != order.end()) {
            out += "***";
            i += hit->size();
        } else {
            out.push_back(message[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace kestrune::log
