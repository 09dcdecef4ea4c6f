#pragma once
// Points HOME at a fresh temporary folder while it lives, and restores HOME afterwards.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Where the settings file lives under this HOME.
    std::filesystem::path settings_file() const;
    // Writes or reads the settings file, byte for byte.
    void write(const std::string& text) const;
    std::string read() const;

private:
    std::filesystem::path root_;
    std::optional<std::string> saved_;
};

}  // namespace kestrune::test
