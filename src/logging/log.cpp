#include "logging/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/printable.hpp"
#include "core/text_cap.hpp"
#include "logging/api_key.hpp"
#include "logging/filter.hpp"
#include "logging/log_file.hpp"

namespace kestrune::log {

namespace {

// fd, filter and max_bytes are written once by init_logging before the logger is published and only
// read afterwards; the rest is guarded by mu.
struct FileLogger {
    int fd = -1;
    Filter filter;
    std::uint64_t max_bytes = kMaxLogBytes;
    std::size_t final_size = 0;  // of the line written at the limit: its stamp has a fixed width
    std::mutex mu;
    bool write_failed = false;
    std::uint64_t written = 0;
    bool full = false;
    // The last event written and how often it came again since; a repeat is counted, not written.
    Level last_level = Level::Off;
    std::string last_target;
    std::string last_message;
    std::uint64_t repeats = 0;
};

std::atomic<FileLogger*> g_logger{nullptr};

struct CaptureState {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CapturedEvent> events;
};

// Never destroyed, so a thread that logs during static destruction finds it intact.
CaptureState& capture_state() {
    static auto* state = new CaptureState();
    return *state;
}
std::atomic<bool> g_capture_active{false};
int g_capture_count = 0;  // guarded by the capture state's mutex

struct Secrets {
    std::mutex mu;
    std::vector<std::string> texts;
    // The length of the shortest text; written under mu, read without it.
    std::atomic<std::size_t> shortest{SIZE_MAX};
};
Secrets& secrets() {
    static auto* s = new Secrets();  // never destroyed, like the capture state
    return *s;
}

Error open_error(const std::string& path, std::string_view why) {
    return Error(fmt::format("cannot open the log file {}: {}", path, why));
}

void write_all(FileLogger& logger, const std::string& line) {
    auto written = write_whole(logger.fd, line);
    if (written.ok()) {
        logger.write_failed = false;
        return;
    }
    // One note per run of failures, so a full disk does not flood the terminal.
    if (!logger.write_failed) {
        logger.write_failed = true;
        write_stderr_line("kestrune: log write failed: " + written.error().message);
    }
}

std::string stamped_line(Level level, std::string_view target, std::string_view message) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs);
    return format_line(secs.count(), static_cast<long>(micros.count()), level, target, message);
}

std::string final_line(std::uint64_t max_bytes) {
    return stamped_line(Level::Warn, kMain, fmt::format(fmt::runtime(kLogFullText), max_bytes));
}

// Writes the line unless the file is at its limit; the line that would pass the limit is replaced by the
// final one, which always has room, as room for it is kept back.
void write_bounded(FileLogger& logger, const std::string& line) {
    if (logger.full) return;
    const std::uint64_t room = logger.max_bytes > logger.final_size ? logger.max_bytes - logger.final_size : 0;
    if (line.size() > room || logger.written > room - line.size()) {
        logger.full = true;
        write_all(logger, final_line(logger.max_bytes));
        return;
    }
    logger.written += line.size();
    write_all(logger, line);
}

std::string repeat_text(std::uint64_t repeats) {
    return fmt::format("the message before came {} more time{}", repeats, repeats == 1 ? "" : "s");
}

void flush_repeats(FileLogger& logger) {
    if (logger.repeats == 0) return;
    const std::uint64_t n = std::exchange(logger.repeats, 0);
    write_bounded(logger, stamped_line(logger.last_level, logger.last_target, repeat_text(n)));
}

// One event, its text already masked and cut.
void write_event(FileLogger& logger, Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(logger.mu);
    if (logger.full) return;
    if (level == logger.last_level && target == logger.last_target && message == logger.last_message) {
        ++logger.repeats;
        return;
    }
    flush_repeats(logger);
    logger.last_level = level;
    logger.last_target.assign(target);
    logger.last_message.assign(message);
    write_bounded(logger, stamped_line(level, target, message));
}

}  // namespace

Result<int> open_log_file(const std::string& path, bool shared_folder) {
    // The default path lives in a shared folder where another user may have planted a link or a file of
    // their own: never follow a link there, and never truncate what is not ours alone.
    auto opened = shared_folder ? open_shared_log(path) : open_chosen_log(path);
    if (!opened) return open_error(path, opened.error().message);
    return opened;
}

bool enabled(Level level, std::string_view target) noexcept {
    if (level == Level::Off) return false;
    if (g_capture_active.load(std::memory_order_acquire)) return true;
    const FileLogger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->filter.passes(level, target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
    if (level == Level::Off) return;
    try {
        if (g_capture_active.load(std::memory_order_acquire)) {
            auto& st = capture_state();
            {
                std::lock_guard lock(st.mu);
                st.events.push_back(CapturedEvent{level, std::string(target), std::string(message)});
            }
            st.cv.notify_all();
        }
        FileLogger* logger = g_logger.load(std::memory_order_acquire);
        if (logger == nullptr || !logger->filter.passes(level, target)) return;
        // Masked before the cut, so no part of a key is left at the end of a cut text.
        std::string text = mask_keys(message);
        cap_text(text, kCapMessage);
        write_event(*logger, level, target, text);
    } catch (...) {
        // Out of memory while formatting: the event is lost, the caller goes on.
    }
}

Result<void> init_logging(const std::string& log_file, const std::string& log_level, std::uint64_t max_bytes) {
    if (g_logger.load(std::memory_order_acquire) != nullptr) return Error("logging is already initialised");
    auto opened = open_log_file(log_file, log_file == default_log_file());
    if (!opened) return std::move(opened).error();
    const int fd = opened.value();

    std::vector<std::string> notes;
    const char* env = std::getenv(kFilterEnvVar);
    auto filter =
        build_filter(env ? std::optional<std::string_view>(env) : std::nullopt, "kestrune=" + log_level, notes);
    for (const auto& note : notes) write_stderr_line(note);
    if (!filter) {
        close_log(fd);
        return std::move(filter).error();
    }
    auto* logger = new FileLogger();  // lives until the process ends
    logger->fd = fd;
    logger->filter = std::move(filter.value());
    logger->max_bytes = max_bytes;
    logger->final_size = final_line(max_bytes).size();
    FileLogger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
        close_log(fd);
        delete logger;
        return Error("logging is already initialised");
    }
    return {};
}

std::string mask_known_keys(std::string_view message) {
    auto& s = secrets();
    std::lock_guard lock(s.mu);
    if (s.texts.empty()) return std::string(message);
    return mask_secrets(message, s.texts);
}

std::string mask_keys(std::string_view text) {
    // A text shorter than every registered form holds none of them, so the short texts that feed
    // records carry by the thousand (exchanges, times) take no lock.
    if (text.size() < secrets().shortest.load(std::memory_order_acquire)) return mask_api_key_in_text(text);
    return mask_api_key_in_text(mask_known_keys(text));
}

void mask_keys_in_place(std::string& text) {
    if (text.size() < secrets().shortest.load(std::memory_order_acquire) && text.find("api_key=") == std::string::npos)
        return;
    text = mask_keys(text);
}

void remember_api_key(std::string_view key) {
    if (key.empty()) return;
    auto& s = secrets();
    std::lock_guard lock(s.mu);
    for (std::string form : {std::string(key), percent_encode(key), printable(key), printable(key, true)}) {
        if (form.size() < s.shortest.load(std::memory_order_relaxed))
            s.shortest.store(form.size(), std::memory_order_release);
        if (std::find(s.texts.begin(), s.texts.end(), form) == s.texts.end()) s.texts.push_back(std::move(form));
    }
}

void flush_log() noexcept {
    FileLogger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    try {
        std::lock_guard lock(logger->mu);
        flush_repeats(*logger);
    } catch (...) {
        // Out of memory while formatting: the count is lost.
    }
}

void remember_url_keys(std::string_view url) {
    for (const std::string& key : url_api_keys(url)) remember_api_key(key);
}

Capture::Capture() {
    auto& st = capture_state();
    std::lock_guard lock(st.mu);
    // A capture made inside another one shares its record rather than wiping it.
    if (g_capture_count++ == 0) st.events.clear();
    g_capture_active.store(true, std::memory_order_release);
}

Capture::~Capture() {
    auto& st = capture_state();
    std::lock_guard lock(st.mu);
    if (--g_capture_count == 0) {
        g_capture_active.store(false, std::memory_order_release);
        st.events.clear();
    }
}

std::vector<CapturedEvent> Capture::events() const {
    auto& st = capture_state();
    std::lock_guard lock(st.mu);
    return st.events;
}

std::vector<CapturedEvent> Capture::events(std::string_view target) const {
    auto& st = capture_state();
    std::lock_guard lock(st.mu);
    std::vector<CapturedEvent> out;
    for (const auto& e : st.events)
        if (e.target == target) out.push_back(e);
    return out;
}

bool Capture::contains(std::string_view needle) const {
    auto& st = capture_state();
    std::lock_guard lock(st.mu);
    for (const auto& e : st.events)
        if (e.message.find(needle) != std::string::npos || e.target.find(needle) != std::string::npos) return true;
    return false;
}

bool Capture::wait_for(std::string_view needle, int timeout_ms) const {
    auto& st = capture_state();
    std::unique_lock lock(st.mu);
    return st.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), [&] {
        for (const auto& e : st.events)
            if (e.message.find(needle) != std::string::npos) return true;
        return false;
    });
}

void Capture::clear() {
    auto& st = capture_state();
    std::lock_guard lock(st.mu);
    st.events.clear();
}

}  // namespace kestrune::log
