// The node key: the node's one Ed25519 signing key, kept for the life of the
// node in identity/node.key as 64 hexadecimal digits of its secret seed.
//
// The key is made only when the file does not exist. A damaged file is never
// replaced: a new key would be a new node identity, and the node's peers,
// rosters and trust records would no longer know it; the operator decides.
// Two processes that find no key at the same moment still end up with one
// key: the file is created whole and never over an existing one, and the
// later process takes the key that won. The file is 0600, and a directory
// made for it is 0700. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/identity.hpp"

namespace kiv::nodeid {

struct NodeKeyError {
  enum class Kind { Io, Corrupt };
  Kind kind = Kind::Io;
  std::string io;  // Io: the underlying error's text
  // The key file and what is wrong with it, for reports that must name the
  // cause: "<path>: 7 bytes after trimming white space, not 64 hexadecimal
  // digits", or the I/O error's text, which names the path itself.
  std::string cause;

  std::string text() const;
  // "<cause> — <text>".
  std::string explained() const;
};

// The node's key, made and stored when the key file does not exist.
std::expected<identity::SigningKey, NodeKeyError> load_node_key();
std::expected<identity::SigningKey, NodeKeyError> load_or_mint_at(const std::filesystem::path& path);
// The error that loading the key would give, without making a key: none when
// the file does not exist or holds a valid key.
std::optional<NodeKeyError> check_node_key();
std::optional<NodeKeyError> check_node_key_at(const std::filesystem::path& path);
// The key when the file exists and is valid; none otherwise. Creates nothing.
std::optional<identity::SigningKey> read_node_key();
std::optional<identity::SigningKey> read_node_key_at(const std::filesystem::path& path);

// The key in a key file's text (surrounding white space allowed, hex digits
// of either case), or none when the text is not exactly 64 hex digits.
std::optional<identity::SigningKey> parse_key_text(std::string_view text);
// The text stored for a key: 64 lower-case hex digits, no line ending.
std::string key_text(const identity::SigningKey& key);

}  // namespace kiv::nodeid
