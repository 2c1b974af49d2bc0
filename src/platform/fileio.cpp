#include "platform/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/homedir.hpp"

namespace kiv::fileio {

namespace {

constexpr size_t kReadChunk = 65536;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<void, Error> write_new(const std::filesystem::path& path, std::string_view bytes, int flags,
                                     const char* what) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | flags, kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(platform::sys_error(std::string(what) + " " + path.string()));
  homedir::hand_back_fd(fd.get());
  return write_all(fd.get(), bytes, path);
}

}  // namespace

std::expected<std::string, Error> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(platform::sys_error("read " + path.string()));
  std::string out;
  char buf[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::sys_error("read " + path.string()));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::expected<void, Error> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::sys_error("write " + path.string()));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, Error> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_new(path, bytes, O_TRUNC, "write");
}

std::expected<void, Error> append_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_new(path, bytes, O_APPEND, "append to");
}

std::expected<void, Error> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return std::unexpected(platform::sys_error("remove " + path.string()));
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace kiv::fileio
