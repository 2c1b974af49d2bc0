#include "daemon/effect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "proto/emit.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/docfile.hpp"

namespace kiv::effect {

std::string_view as_str(Minter minter) { return rec::word(minter); }

std::optional<Minter> parse_minter(std::string_view name) { return rec::from_word<Minter>(name); }

OpId minted_op_id(Minter minter, std::uint64_t number) { return OpId{number, minter}; }

namespace {

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The last clock number handed out by this process.
std::atomic<std::uint64_t> last_clock_number{0};

}  // namespace

std::uint64_t next_clock_op_number() {
  const std::uint64_t now = wall_ms();
  std::uint64_t last = last_clock_number.load();
  std::uint64_t next = 0;
  do {
    next = now > last ? now : last + 1;
  } while (!last_clock_number.compare_exchange_weak(last, next));
  return next;
}


namespace fs = std::filesystem;

namespace {

Error io_error(const platform::Error& e) { return Error{e.text()}; }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The line split at runs of Unicode white space.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    const utf8::Decoded d = utf8::decode_at(line, i);
    if (utf8::is_space(d.ch)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// "<scope> <op_id>" (the older form, minter legacy) or "<scope> <minter> <op_id>".
std::optional<EffectKey> parse_key(const std::vector<std::string_view>& t) {
  if (t.size() < 3) return std::nullopt;
  auto scope = parse_u64(t[1]);
  if (!scope) return std::nullopt;
  if (auto op = parse_u64(t[2])) return EffectKey{*scope, *op, Minter::Legacy};
  auto minter = parse_minter(t[2]);
  if (!minter || t.size() < 4) return std::nullopt;
  auto op = parse_u64(t[3]);
  if (!op) return std::nullopt;
  return EffectKey{*scope, *op, *minter};
}

// The file's text; empty when it does not exist.
std::expected<std::string, Error> read_text(const fs::path& path) {
  auto text = fileio::read_file(path);
  if (text) return std::move(*text);
  if (text.error().is(ENOENT)) return std::string{};
  return std::unexpected(io_error(text.error()));
}

LedgerSets parse_sets(std::string_view text, const fs::path& path) {
  LedgerSets sets;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++number;
    if (!docfile::valid_utf8(line)) {
      emit::emit_line("EFFECTS_LOG_SKIP: " + path.string() + " line " + std::to_string(number) +
                      " is not UTF-8 text — skipped");
      continue;
    }
    const auto t = tokens(line);
    if (t.empty()) continue;
    if (t[0] == "PENDING") {
      if (auto key = parse_key(t); key && !sets.done.contains(*key)) sets.pending.insert(*key);
    } else if (t[0] == "DONE") {
      if (auto key = parse_key(t)) {
        sets.pending.erase(*key);
        sets.done.insert(*key);
      }
    }
  }
  return sets;
}

std::string key_text(const EffectKey& key) {
  return std::to_string(key.scope) + " " + std::string(as_str(key.minter)) + " " + std::to_string(key.op_id);
}

}  // namespace

std::string_view as_str(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty: return "pty";
    case EffectKind::Spool: return "spool";
    case EffectKind::Registry: return "registry";
    case EffectKind::NetDial: return "net-dial";
    case EffectKind::NetSend: return "net-send";
  }
  return "pty";
}

std::expected<void, Error> append_line(int fd, const fs::path& path, std::string_view text) {
  std::string line(text);
  line += '\n';
  if (auto w = fileio::write_all(fd, line, path); !w) return std::unexpected(io_error(w.error()));
  if (::fsync(fd) != 0) return std::unexpected(io_error(platform::sys_error("sync " + path.string())));
  return {};
}

std::expected<LedgerSets, Error> EffectLedger::load(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_sets(*text, path);
}

std::expected<std::unique_ptr<EffectLedger>, Error> EffectLedger::open(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = homedir::create_dirs(path.parent_path()); !made) return std::unexpected(io_error(made.error()));
  }
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  LedgerSets sets = parse_sets(*text, path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, fileio::kPrivateFileMode);
  if (fd < 0) return std::unexpected(io_error(platform::sys_error("open " + path.string())));
  if (text->empty()) homedir::hand_back_fd(fd);
  // A crash in the middle of a line leaves it without its line feed; close
  // it, or the next line would be glued to it and lost.
  if (!text->empty() && text->back() != '\n') {
    if (auto closed = append_line(fd, path, ""); !closed) {
      ::close(fd);
      return std::unexpected(std::move(closed.error()));
    }
  }
  return std::unique_ptr<EffectLedger>(new EffectLedger(path, std::move(sets), fd));
}

EffectLedger::EffectLedger(fs::path path, LedgerSets sets, int fd)
    : path_(std::move(path)), sets_(std::move(sets)), fd_(fd) {}

EffectLedger::~EffectLedger() { ::close(fd_); }

bool EffectLedger::is_done(const EffectKey& key) const {
  std::lock_guard lock(mu_);
  return sets_.done.contains(key);
}

std::expected<bool, Error> EffectLedger::apply(const EffectKey& key, EffectKind kind, const Effect& effect) {
  const bool journaled = kind != EffectKind::Pty;
  {
    std::lock_guard lock(mu_);
    if (sets_.done.contains(key)) return false;
    if (journaled) {
      auto w = append_line(fd_, path_, "PENDING " + key_text(key) + " " + std::string(as_str(kind)));
      if (!w) return std::unexpected(std::move(w.error()));
    }
    sets_.pending.insert(key);
  }
  auto ran = effect();
  std::lock_guard lock(mu_);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (journaled) {
    auto w = append_line(fd_, path_, "DONE " + key_text(key));
    if (!w) return std::unexpected(std::move(w.error()));
  }
  sets_.pending.erase(key);
  sets_.done.insert(key);
  return true;
}

bool is_no_longer_held(std::string_view error_text) {
  return error_text.find("no longer held") != std::string_view::npos;
}

}  // namespace kiv::effect
