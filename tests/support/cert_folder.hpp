#pragma once
// A fresh temporary folder for a test's certificate files; SSL_CERT_FILE and SSL_CERT_DIR are put back
// as they were when the folder goes.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "support/env.hpp"

namespace kestrune::test {

class CertFolder {
public:
    CertFolder() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("kestrune-ca-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        for (std::size_t i = 0; i < kVariables.size(); ++i)
            if (const char* old = std::getenv(kVariables[i])) saved_[i] = old;
    }
    ~CertFolder() {
        for (std::size_t i = 0; i < kVariables.size(); ++i) set_env(kVariables[i], saved_[i]);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    CertFolder(const CertFolder&) = delete;
    CertFolder& operator=(const CertFolder&) = delete;

    // Writes `pem` at `relative` under the folder; its path as UTF-8 text.
    std::string write(const std::filesystem::path& relative, std::string_view pem) const {
        const std::filesystem::path file = root_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(pem.data(), static_cast<std::streamsize>(pem.size()));
        return path(relative);
    }

    // The path of `relative` under the folder as UTF-8 text, whether it exists or not.
    std::string path(const std::filesystem::path& relative) const {
        const std::u8string text = (root_ / relative).u8string();
        return std::string(text.begin(), text.end());
    }

private:
    static constexpr std::array<const char*, 2> kVariables = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    std::filesystem::path root_;
    std::array<std::optional<std::string>, 2> saved_;
};

}  // namespace kestrune::test
