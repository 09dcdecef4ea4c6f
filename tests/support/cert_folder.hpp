#pragma once
// A fresh temporary folder for a test's certificate files; SSL_CERT_FILE is put back as it was when the
// folder goes.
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
        if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    }
    ~CertFolder() {
        set_env("SSL_CERT_FILE", saved_);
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
        const std::u8string text = file.u8string();
        return std::string(text.begin(), text.end());
    }

private:
    std::filesystem::path root_;
    std::optional<std::string> saved_;
};

}  // namespace kestrune::test
