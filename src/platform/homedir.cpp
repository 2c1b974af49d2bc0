#include "platform/homedir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kiv::homedir {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHomeName = "kiv-core";

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A variable that is set and valid UTF-8.
std::optional<std::string> unicode_var(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<unsigned> parse_id(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

std::optional<passwd> passwd_of(uid_t uid, std::vector<char>& buf) {
  passwd pw{};
  passwd* found = nullptr;
  buf.resize(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return pw;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<Invoker> elevated_invoker() {
  if (geteuid() != 0) return std::nullopt;
  auto uid = parse_id(process_env("SUDO_UID"));
  auto gid = uid ? parse_id(process_env("SUDO_GID")) : std::nullopt;
  if (!uid) uid = parse_id(process_env("PKEXEC_UID"));
  if (!uid || *uid == 0) return std::nullopt;
  Invoker inv{.uid = *uid, .gid = 0, .home = {}};
  std::vector<char> buf;
  auto pw = passwd_of(inv.uid, buf);
  if (pw && pw->pw_dir) inv.home = pw->pw_dir;
  if (gid)
    inv.gid = *gid;
  else if (pw)
    inv.gid = pw->pw_gid;
  else
    inv.gid = inv.uid;
  return inv;
}

std::optional<fs::path> default_home_from(const EnvLookup& env, const std::optional<Invoker>& invoker) {
  // Root acting for a user keeps to that user's home; root's own variables
  // (HOME=/root under many sudo set-ups) must not pick another node.
  if (invoker && !invoker->home.empty()) return invoker->home / ".local" / "share" / kHomeName;
  if (auto v = unicode_var(env, "LOCALAPPDATA"); v && !v->empty()) return fs::path(*v) / kHomeName;
  if (auto v = unicode_var(env, "XDG_DATA_HOME"); v && !v->empty() && fs::path(*v).is_absolute())
    return fs::path(*v) / kHomeName;
  if (auto v = unicode_var(env, "HOME")) return fs::path(*v) / ".local" / "share" / kHomeName;
  return std::nullopt;
}

std::optional<fs::path> home_from(const EnvLookup& env, const std::optional<Invoker>& invoker) {
  if (auto v = unicode_var(env, "KIV_HOME"); v && !v->empty()) return fs::path(*v);
  return default_home_from(env, invoker);
}

fs::path home() {
  auto h = home_from(process_env, elevated_invoker());
  if (!h) throw std::runtime_error(std::string(kNoHomeMessage));
  return *h;
}

fs::path default_home() {
  auto h = default_home_from(process_env, elevated_invoker());
  if (!h) throw std::runtime_error(std::string(kNoHomeMessage));
  return *h;
}

std::expected<void, Error> create_dirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(platform::sys_error("create directory " + dir.string(), EEXIST));
  }
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (auto made = create_dir(prefix); !made) return std::unexpected(made.error());
  }
  return {};
}

std::expected<bool, Error> create_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
    hand_back(dir);
    return true;
  }
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return std::unexpected(platform::sys_error("create directory " + dir.string(), err));
}

void hand_back(const fs::path& path) {
  if (auto inv = elevated_invoker()) (void)::lchown(path.c_str(), inv->uid, inv->gid);
}

void hand_back_fd(int fd) {
  if (auto inv = elevated_invoker()) (void)::fchown(fd, inv->uid, inv->gid);
}

}  // namespace kiv::homedir
