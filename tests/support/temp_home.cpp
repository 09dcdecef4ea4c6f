/*
 * Gives a test its own HOME: the constructor saves the old value and points HOME at a new
 * temporary folder, the destructor puts the old value back and deletes the folder, and write and
 * read reach the settings file beneath it.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "support/env.hpp"

namespace kestrune::test {

namespace fs = std::filesystem;

TempHome::TempHome() {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    std::random_device rd;
    // Two random numbers in the name keep tests running side by side from sharing a folder.
    root_ = fs::temp_directory_path() / ("kestrune-home-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(root_);
    // The path's UTF-8 bytes are copied into a std::string so a non-ASCII temporary path reaches
    // the variable unchanged.
    const std::u8string root = root_.u8string();
    set_env("HOME", std::string(root.begin(), root.end()));
}

TempHome::~TempHome() {
    // saved_ holds nothing when HOME was unset at construction, and that empty value is what gets
    // passed back.
    set_env("HOME", saved_);
    // A test may have taken the write permission away; the folder goes anyway.
    std::error_code ec;
    // Errors go to ec rather than throwing, so a destructor never throws even if the folder is
    // already gone.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

fs::path TempHome::settings_file() const { return root_ / ".config" / "tarnvelde" / "kestrune-tui.json"; }

void TempHome::write(const std::string& text) const {
    // The parent folders are made first because the ofstream does not create them.
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file(), std::ios::binary) << text;
}

std::string TempHome::read() const {
    std::ifstream in(settings_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kestrune::test
