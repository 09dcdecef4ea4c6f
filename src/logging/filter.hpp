#pragma once
// The log filter as pure data: directive parsing, composition from the environment and the program's
// own directive, and the per-event decision. Kept apart from the file writer so it can be tested alone.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "logging/log.hpp"

namespace kestrune::log {

// The environment variable whose comma-separated directives join the program's own.
inline constexpr const char* kFilterEnvVar = "KESTRUNE_LOG";

// One directive: a target prefix (none: every target) and the most verbose level it passes.
struct Directive {
    std::optional<std::string> target;
    Level level = Level::Error;
    bool operator==(const Directive&) const = default;
};

// A level word (trace, debug, info, warn, error, off in any letter case) or a digit 0-5; the empty
// text is trace.
std::optional<Level> parse_level(std::string_view text);

// "target=level", "target" (trace), "level" (every target) or "target=" (trace). The text is taken
// as is: no trimming. The error describes the invalid directive.
Result<Directive> parse_directive(std::string_view text);

class Filter {
public:
    Filter() = default;
    explicit Filter(std::vector<Directive> directives);

    // Among the directives whose target is a prefix of `target` (a directive without one matches
    // every target) the longest target decides; on a tie the later directive wins.
    bool passes(Level level, std::string_view target) const noexcept;
    // The most verbose level any directive passes: a cheap first test for dropped events.
    Level max_level() const noexcept { return max_; }
    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;
    Level max_ = Level::Off;
};

// Builds the filter from the environment variable's value (absent when unset) and the program's
// directive text. Invalid environment pieces are skipped and described in `notes`; when none is
// valid the filter starts from "every target at error". An invalid program directive is an error.
Result<Filter> build_filter(std::optional<std::string_view> env_value, std::string_view program_directive,
                            std::vector<std::string>& notes);

// One log line: "2026-12-16T08:15:47.123456Z  INFO target: message\n". Target and message are written
// through printable(), so whatever text they hold, the line stays one line without terminal controls.
std::string format_line(long long unix_seconds, long microseconds, Level level, std::string_view target,
                        std::string_view message);

// The message with every occurrence of each secret replaced by "***"; at a position the longest secret
// that matches wins, and empty secrets are ignored.
std::string mask_secrets(std::string_view message, const std::vector<std::string>& secrets);

}  // namespace kestrune::log
