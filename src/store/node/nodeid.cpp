#include "store/node/nodeid.hpp"

#include <algorithm>
#include <cctype>

#include "base/encoding.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "base/utf8.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::nodeid {

namespace {

constexpr std::size_t kKeyHexChars = 64;

// An I/O failure whose text names the file already.
NodeKeyError io_error(std::string text) { return NodeKeyError{NodeKeyError::Kind::Io, text, text}; }
NodeKeyError io_error(std::string text, const std::filesystem::path& path, std::string_view fault) {
  return NodeKeyError{NodeKeyError::Kind::Io, std::move(text), path.string() + ": " + std::string(fault)};
}

// What keeps a key file's text from being a key, in the order the parse
// meets it.
std::string corrupt_fault(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  if (t.size() != kKeyHexChars) {
    return t.empty() ? "empty after trimming white space, not 64 hexadecimal digits"
                     : std::to_string(t.size()) + " bytes after trimming white space, not 64 hexadecimal digits";
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (std::isxdigit(c)) continue;
    const std::string what = c >= 0x20 && c < 0x7f ? "'" + std::string(1, static_cast<char>(c)) + "'"
                                                   : "0x" + enc::hex_encode(t.substr(i, 1));
    return "byte " + std::to_string(i + 1) + " (" + what + ") is not a hexadecimal digit";
  }
  return "not a usable key";
}

// Steps after a successful read: the key in the text, or Corrupt.
std::expected<identity::SigningKey, NodeKeyError> key_from(std::string_view text, const std::filesystem::path& path) {
  if (auto key = parse_key_text(text)) return std::move(*key);
  return std::unexpected(NodeKeyError{NodeKeyError::Kind::Corrupt, {}, path.string() + ": " + corrupt_fault(text)});
}

// The file's text; none when it does not exist.
std::expected<std::optional<std::string>, NodeKeyError> read_text(const std::filesystem::path& path) {
  auto bytes = fileio::read_file(path);
  if (!bytes) {
    if (bytes.error().is(ENOENT)) return std::nullopt;
    return std::unexpected(io_error(bytes.error().text()));
  }
  if (!docfile::valid_utf8(*bytes))
    return std::unexpected(io_error("stream did not contain valid UTF-8", path, "not valid UTF-8 text"));
  return std::move(*bytes);
}

}  // namespace

std::string NodeKeyError::text() const {
  if (kind == Kind::Io) return "node.key io: " + io;
  return "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW node identity "
         "\xE2\x80\x94 old trust/registry rows will not recognize this node)";
}

std::string NodeKeyError::explained() const { return cause + " \xE2\x80\x94 " + text(); }

std::optional<identity::SigningKey> parse_key_text(std::string_view text) {
  std::string_view t = utf8::trim(text);
  if (t.size() != kKeyHexChars || !std::all_of(t.begin(), t.end(), [](char c) { return (c & 0x80) == 0; }))
    return std::nullopt;
  auto bytes = enc::hex_decode(t);
  if (!bytes || bytes->size() != crypto::kEd25519SeedBytes) return std::nullopt;
  crypto::Ed25519Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  auto key = identity::signing_key_from_bytes(seed);
  crypto::wipe(seed);
  crypto::wipe(*bytes);
  return key;
}

std::string key_text(const identity::SigningKey& key) {
  const auto& seed = key.seed();
  return enc::hex_encode(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
}

std::expected<identity::SigningKey, NodeKeyError> load_or_mint_at(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  if (*text) return key_from(**text, path);

  auto key = identity::generate_signing_key();
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto r = homedir::create_dirs(parent); !r) return std::unexpected(io_error(r.error().text()));
  }
  std::string hex = key_text(key);
  auto created = atomic::write_new_atomic(path, hex, true);
  crypto::wipe({reinterpret_cast<std::uint8_t*>(hex.data()), hex.size()});
  if (!created) return std::unexpected(io_error(created.error().text()));
  if (*created) return key;
  // Another process minted first: its key is the node's.
  auto theirs = read_text(path);
  if (!theirs) return std::unexpected(theirs.error());
  if (!*theirs)
    return std::unexpected(
        io_error("node.key vanished while it was being created", path, "vanished while it was being created"));
  return key_from(**theirs, path);
}

std::expected<identity::SigningKey, NodeKeyError> load_node_key() { return load_or_mint_at(perch::node_key_path()); }

std::optional<NodeKeyError> check_node_key_at(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::move(text.error());
  if (!*text) return std::nullopt;
  if (auto key = key_from(**text, path); !key) return std::move(key.error());
  return std::nullopt;
}

std::optional<NodeKeyError> check_node_key() { return check_node_key_at(perch::node_key_path()); }

std::optional<identity::SigningKey> read_node_key_at(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text || !*text) return std::nullopt;
  return parse_key_text(**text);
}

std::optional<identity::SigningKey> read_node_key() { return read_node_key_at(perch::node_key_path()); }

}  // namespace kiv::nodeid
