/*
 * Reads small regular files through a non-blocking descriptor, and replaces a file by writing a
 * temporary made with mkstemp in the same folder, flushing it with fsync and renaming it over the
 * target. os_error turns each failure into the step, the path and the errno text, and write_all
 * covers partial writes. Every failure after mkstemp unlinks the temporary, so nothing is left
 * beside the target.
 */
#include "config/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kestrune::config {
namespace {

Error os_error(const std::string& what, const std::filesystem::path& p, int err) {
    return Error(what + " " + p.string() + ": " + std::generic_category().message(err));
}

// write may take fewer bytes than it is given; the loop resumes after them and retries on EINTR.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Non-blocking open plus a regular-file check: a FIFO or device in the file's place must not hang
    // the start-up or a reload.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // A size above max_bytes is refused before anything is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The file may have grown since fstat.
        if (text.size() > max_bytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

Result<void> replace_private_file(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path dir = path.parent_path();
    // mkstemp creates the file with mode 0600 and O_EXCL, so no other user can open it in between.
    std::string tmpl = (dir.empty() ? std::filesystem::path(".") : dir).string() + "/.kestrune-tui.json.XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return os_error("Failed to create", tmpl, errno);
    auto fail = [&](const char* what) {
        // errno is saved first, since close and unlink may overwrite it.
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return os_error(what, path, err);
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("Failed to set the mode of");
    if (!write_all(fd, text)) return fail("Failed to write");
    // fsync runs before rename, so the name never points at a file whose bytes are not yet on
    // disk.
    if (::fsync(fd) != 0) return fail("Failed to write");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return os_error("Failed to write", path, err);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return os_error("Failed to replace", path, err);
    }
    return {};
}

}  // namespace kestrune::config
