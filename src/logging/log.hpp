#pragma once
// The process-wide logging facility: levels, targets, a prefix-matching filter and one plain-text line
// per event, written to the log file in a single unbuffered write from whichever thread emits it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"

namespace kestrune::log {

// Ordered from the least to the most verbose; Off passes nothing.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Log targets of the program's own modules.
inline constexpr std::string_view kMain = "kestrune_tui";
inline constexpr std::string_view kWsClient = "kestrune::ws_client";
inline constexpr std::string_view kQuicClient = "kestrune::quic_client";
inline constexpr std::string_view kLuld = "kestrune::luld";
inline constexpr std::string_view kIbkr = "kestrune::ibkr";
inline constexpr std::string_view kIbkrClient = "kestrune::ibkr_client";

// True when an event of this level and target passes the installed filter. False for everything before
// init_logging, except while a Capture is alive (then true for every level but Off).
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one event; never fails for the caller.
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    emit(Level::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    emit(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    emit(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    emit(Level::Debug, target, f, std::forward<A>(a)...);
}

// The log file when none is given: kestrune-tui.log in the system's temporary folder ("/tmp"; on Windows
// the user's, from GetTempPathW). Such a folder may be one every user writes, so the file is opened
// without following a link and truncated only when it is a regular file of this user with one link.
const std::string& default_log_file();

// The most a run writes to its log file: at the limit one final line (kLogFullText) says so and nothing
// more is written until the next start, which empties the file.
inline constexpr std::uint64_t kMaxLogBytes = 64ull << 20;
inline constexpr std::string_view kLogFullText =
    "the log file reached its limit of {} bytes: nothing more is written until the next start";

// Creates or truncates the log file (its folder is never created), builds the filter from the
// KESTRUNE_LOG environment variable and the program's own directive "kestrune=<log_level>", and
// installs the file logger. Once per process: a second call is an error. A file that cannot be opened
// gives "cannot open the log file <path>: <reason>".
//
// Every message is masked (known keys, "api_key=" values in URLs), cut to kCapMessage bytes and
// escaped. An event equal to the one written before it (level, target and text) is only counted: the
// next other event, or flush_log, first writes "the message before came N more times".
Result<void> init_logging(const std::string& log_file, const std::string& log_level,
                          std::uint64_t max_bytes = kMaxLogBytes);

// The open of init_logging, for tests: a descriptor open for appending on the emptied file, or the
// error above. `shared_folder` applies the rules of the default path.
Result<int> open_log_file(const std::string& path, bool shared_folder);

// From now on the key is shown as "***" in every log line, as it is and in its percent-encoded and
// escaped forms, whoever wrote the text. Keys stay registered for the rest of the run: lines about a
// connection made with a replaced key still hide it. An empty key is ignored.
void remember_api_key(std::string_view key);
// Writes the count of repeats no other event has followed yet; the program calls it before it ends.
void flush_log() noexcept;

// Remembers, as remember_api_key does, every "api_key=" value in a relay URL (from the command line,
// the settings, a reload), so the key stays hidden where a text shows it without the URL around it.
void remember_url_keys(std::string_view url);
// The text with every registered key form masked, as the log file gets it.
std::string mask_known_keys(std::string_view message);
// The text as a log line shows it: every registered key form and every "api_key=" value masked. The
// one masking of the program, also for a peer's text on its way to the screen.
std::string mask_keys(std::string_view text);
// The same in place: a text that holds nothing to mask, as feed records carry by the million, is
// neither copied nor written.
void mask_keys_in_place(std::string& text);

// One event as a test sees it.
struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    bool operator==(const CapturedEvent&) const = default;
};

// For tests: while alive, every event of every level and target is recorded (in addition to any file
// logger), thread-safe. Captures alive at the same time share one record.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CapturedEvent> events() const;
    // Events of one target only.
    std::vector<CapturedEvent> events(std::string_view target) const;
    // True when some event holds `needle` in its message or target.
    bool contains(std::string_view needle) const;
    // Waits up to `timeout_ms` for an event whose message contains `needle`; true when one came.
    bool wait_for(std::string_view needle, int timeout_ms) const;
    void clear();
};

}  // namespace kestrune::log
