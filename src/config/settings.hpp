#pragma once
// The settings file: the connection settings the settings dialog saves, read at start and after every
// save. It holds the relay API key, so it is only ever written readable by its owner alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/args.hpp"
#include "core/result.hpp"

namespace kestrune::config {

struct SavedSettings {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> api_key;
    std::optional<std::string> protocol;
    std::optional<std::string> remote;
    std::optional<std::string> quic_url;

    bool operator==(const SavedSettings&) const = default;
};

// $HOME/.config/tarnvelde/kestrune-tui.json; nothing when HOME is unset or not valid UTF-8.
std::optional<std::filesystem::path> settings_path();

// Pure: the strict reading rules. Any departure gives nothing (the caller then uses all-absent).
std::optional<SavedSettings> parse_settings(std::string_view text);

// Pure: the exact text save_settings writes (two-space indent, null for absent, no final line feed).
std::string compose_settings(const SavedSettings& settings);

// Never fails: a missing HOME, an unreadable file, a file larger than kMaxSettingsBytes or any broken
// rule gives the all-absent value.
SavedSettings load_settings();
// The file holds a handful of short fields; anything this large is not one of ours.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Creates the folders, then replaces the file with a new one readable by its owner alone (written to a
// private temporary file beside it and moved over it, so the key is never in a file others can read).
// No HOME: success, nothing written.
Result<void> save_settings(const SavedSettings& settings);

// The same two operations on an explicit path, for callers and tests that choose the location.
SavedSettings load_settings_from(const std::filesystem::path& path);
Result<void> save_settings_to(const std::filesystem::path& path, const SavedSettings& settings);

// Every present field overrides its option; a present protocol also sets `direct` exactly when it is
// "direct". A key in the resulting relay URLs is registered for masking in the log, at start and on
// every reload alike.
void apply_saved_settings(const SavedSettings& s, Args& args);

}  // namespace kestrune::config
