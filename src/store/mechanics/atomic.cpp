#include "store/mechanics/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::atomic {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_seq{0};

std::expected<void, Error> write_temp(const fs::path& tmp, std::string_view bytes, bool synced) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, fileio::kPrivateFileMode);
  if (fd < 0) return std::unexpected(platform::sys_error("create " + tmp.string()));
  // A stray temporary file of an earlier process may carry other bits.
  (void)::fchmod(fd, fileio::kPrivateFileMode);
  homedir::hand_back_fd(fd);
  auto r = fileio::write_all(fd, bytes, tmp);
  if (r && synced && ::fsync(fd) != 0) r = std::unexpected(platform::sys_error("sync " + tmp.string()));
  if (::close(fd) != 0 && r) r = std::unexpected(platform::sys_error("close " + tmp.string()));
  return r;
}

std::expected<void, Error> replace(const fs::path& target, std::string_view bytes, bool synced) {
  fs::path tmp = temp_path(target, next_seq());
  if (auto r = write_temp(tmp, bytes, synced); !r) return r;
  auto r = rename_with_retries(
      [&]() -> std::expected<void, Error> {
        if (std::rename(tmp.c_str(), target.c_str()) == 0) return {};
        return std::unexpected(platform::sys_error("replace " + target.string()));
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (!r) (void)::unlink(tmp.c_str());
  return r;
}

}  // namespace

fs::path temp_path(const fs::path& target, std::uint64_t seq) {
  std::string name = target.filename().native();
  if (name.empty() || !docfile::valid_utf8(name)) name = "epoch";
  fs::path tmp = target;
  tmp.replace_filename(name + ".tmp." + std::to_string(::getpid()) + "-" + std::to_string(seq));
  return tmp;
}

std::uint64_t next_seq() { return g_seq.fetch_add(1); }

bool is_transient(const Error& e) { return e.is(EACCES) || e.is(EBUSY); }

std::expected<void, Error> rename_with_retries(const std::function<std::expected<void, Error>()>& rename,
                                               const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int attempt = 1;; ++attempt) {
    auto r = rename();
    if (r || attempt == kRenameAttempts || !is_transient(r.error())) return r;
    pause(std::min(kRenamePauseStep * attempt, kRenamePauseMax));
  }
}

std::expected<void, Error> write_atomic(const fs::path& target, std::string_view bytes) {
  return replace(target, bytes, false);
}

std::expected<void, Error> write_atomic_synced(const fs::path& target, std::string_view bytes) {
  return replace(target, bytes, true);
}

std::expected<bool, Error> write_new_atomic(const fs::path& target, std::string_view bytes, bool synced) {
  fs::path tmp = temp_path(target, next_seq());
  if (auto r = write_temp(tmp, bytes, synced); !r) {
    (void)::unlink(tmp.c_str());
    return std::unexpected(r.error());
  }
  // link(2) never replaces an existing entry: the first writer wins whole.
  std::expected<bool, Error> r = true;
  if (::link(tmp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST)
      r = false;
    else
      r = std::unexpected(platform::sys_error("create " + target.string()));
  }
  (void)::unlink(tmp.c_str());
  return r;
}

}  // namespace kiv::atomic
