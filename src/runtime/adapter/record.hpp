// The adapter record: the content of `record.toml`, one per registered
// adapter, saying what was registered, from where, in which mode, when, and
// whether the registration is still in force.
//
// The file holds six root keys, all required, written in declaration order:
// name, kind, mode, source_dir, registered_at_ms, active. Reading accepts the
// keys in any order, skips unknown keys (a rewrite drops them) and refuses a
// missing key, a wrong type, a negative time or an unknown word. `kind` and
// `mode` are lower-case words (or the one-key table naming the word).
//
// The file operations around these (existence test, atomic replacement) and
// the errors that wrap them are the registry's (registry.hpp). Plain values;
// pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "base/toml_source.hpp"
#include "runtime/manifest/model.hpp"

namespace kiv::registry {

// How an adapter was registered. Stored as its word; never renumber.
enum class RecordMode : uint8_t {
  Copy,     // manifest and strings copied into the adapter's registry directory
  Pointer,  // only the record is kept; the adapter is read in place from source_dir
};

struct AdapterRecord {
  std::string name;
  manifest::AdapterKind kind = manifest::AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir;
  uint64_t registered_at_ms = 0;
  bool active = false;
  friend bool operator==(const AdapterRecord&, const AdapterRecord&) = default;
};

// The record as the text of `record.toml`: six `key = value` lines.
std::string record_text(const AdapterRecord& record);
// Reads the text of `record.toml`; the error carries the TOML reader's message.
std::expected<AdapterRecord, toml_source::Error> parse_record(std::string_view text);

}  // namespace kiv::registry

namespace kiv::rec {

template <>
struct Enum<registry::RecordMode> {
  static constexpr std::string_view name = "RecordMode";
  static constexpr std::array words = {std::pair{registry::RecordMode::Copy, std::string_view{"copy"}},
                                       std::pair{registry::RecordMode::Pointer, std::string_view{"pointer"}}};
};

template <>
struct Record<registry::AdapterRecord> {
  using T = registry::AdapterRecord;
  static constexpr std::string_view name = "AdapterRecord";
  static constexpr auto fields = std::tuple{field("name", &T::name),
                                            field("kind", &T::kind),
                                            field("mode", &T::mode),
                                            field("source_dir", &T::source_dir),
                                            field("registered_at_ms", &T::registered_at_ms),
                                            field("active", &T::active)};
};

}  // namespace kiv::rec
