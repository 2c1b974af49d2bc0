// Records: one declaration per record type gives its JSON reader and writer.
//
// A record is a plain struct, declared once by specialising `Record<T>`:
//
//   struct Seed { int64_t parent_pid = 0; std::string session_id;
//                 std::optional<std::string> cwd; std::string created; };
//   template <> struct kiv::rec::Record<Seed> {
//     static constexpr std::string_view name = "Seed";
//     static constexpr auto fields = std::tuple{
//         rec::field("parent_pid", &Seed::parent_pid),          // required
//         rec::field("session_id", &Seed::session_id),
//         rec::field("cwd", &Seed::cwd),                        // optional
//         rec::field("created", &Seed::created).or_default()};  // defaulted
//     static constexpr rec::Policy policy{};  // may be left out
//   };
//
// Presence of a field when read:
// - required (every non-optional member unless marked): absent gives
//   "missing field `<key>`", null gives "invalid type: null, expected ...";
// - optional (std::optional members): absent or null read as none;
// - defaulted (`.or_default()`): absent keeps the member's own default value
//   (the value of the member in `T{}`); null is a type error.
// Written: keys in declaration order; an optional that is none is left out,
// or written as null with `.null_when_none()`; `.skip_if_default()` leaves a
// field out while it equals its default (empty text, false, 0, empty list,
// the default word ...); every other field is always written.
//
// Enumerations are declared by specialising `Enum<E>` with the words:
//   template <> struct kiv::rec::Enum<Lifetime> {
//     static constexpr std::array words = {
//         std::pair{Lifetime::Durable, std::string_view{"durable"}},
//         std::pair{Lifetime::ConnectionBound, std::string_view{"connection-bound"}}};
//   };
// An enumeration is written as its word. It reads from a string holding a
// word, or from an object with exactly one key naming the word and a null
// value; an unknown word gives "unknown variant `<w>`, expected <words>".
//
// Member types that read and write: bool, the fixed-width integers (range
// errors name "u8" ... "u64", "i8" ... "i64"; `Usize` names "usize"), double,
// std::string, std::vector<T>, std::map<std::string, T>, std::optional<T>, records,
// enumerations, nlohmann::ordered_json and json::Value (any JSON value, kept
// as it is; null included). The same types may be read and written at the top
// level (`read<std::vector<Seed>>(text)`).
//
// Documentation for schemas (optional): `static constexpr std::string_view
// doc` in Record<T> or Enum<E> describes the type, `.doc("...")` a field, and
// `static constexpr std::array docs` in Enum<E> (one text per word, in the
// order of `words`) the values; an enumeration in a schema needs
// `static constexpr std::string_view name` in Enum<E>.
//
// A source may read member types of its own: when `src.read_own(member)` is
// well formed, the reader leaves the member to it (the TOML source reads its
// TOML values so).
//
// Reading reproduces serde_json's derived readers exactly (texts, the order in
// which errors are found, and for text their positions):
// - `read<T>(text)` is serde_json::from_str: errors end with
//   " at line <l> column <c>"; an array longer than a record's fields gives
//   "trailing characters"; a key given twice follows the record's policy.
// - `read<T>(json::Value)` and `read<T>(ordered_json)` are
//   serde_json::from_value: errors carry no position; an array longer than a
//   record's fields gives "invalid length <n>, expected fewer elements in
//   array"; a key given twice counts with its last value (as serde_json's own
//   value keeps it).
// Reading is all or nothing. Writing cannot fail.
//
// Stateless; every function may be used from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.hpp"

namespace kiv::rec {

struct Error {
  std::string message;  // the bare text, e.g. "missing field `code`"
  json::Pos pos;        // known only when read from text
  // "<message> at line <l> column <c>", or the bare message without a position.
  std::string text() const;
};

// The declaration of record type T: specialise with `name`, `fields` and
// optionally `policy` (see above).
template <class T>
struct Record;

// The words of enumeration E: specialise with `words` (see above).
template <class E>
struct Enum;

enum class Duplicates : uint8_t {
  Refuse,    // "duplicate field `<key>`"
  KeepLast,  // the last value counts
};
enum class Unknown : uint8_t {
  Skip,    // the value is passed over (still checked as JSON text)
  Refuse,  // "unknown field `<key>`, expected <the declared keys>"
};
// How a record reads: duplicate keys (text only: values have none), unknown
// keys, and whether the array form ([v1, v2, ...] by declaration order) is
// accepted. Without array form an array gives
// "invalid type: sequence, expected struct <name>".
struct Policy {
  Duplicates duplicates = Duplicates::Refuse;
  Unknown unknown = Unknown::Skip;
  bool array_form = true;
};

enum class Presence : uint8_t { Required, Optional, Defaulted };
enum class WriteRule : uint8_t {
  Always,         // always written
  OmitNone,       // optional: left out when none (the default for optionals)
  NullWhenNone,   // optional: null when none
  SkipIfDefault,  // left out while equal to the member's default value
};

// A 64-bit unsigned integer whose errors name it "usize" (Rust's machine
// word), where a format tells it from u64. A distinct type from uint64_t.
using Usize = unsigned long long;
static_assert(!std::same_as<Usize, uint64_t> && sizeof(Usize) == sizeof(uint64_t));

template <class M>
inline constexpr bool is_optional_v = false;
template <class M>
inline constexpr bool is_optional_v<std::optional<M>> = true;

// One declared field: its key, the member it fills and its rules.
template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;

  std::string_view key;
  M R::*member;
  Presence presence;
  WriteRule write;
  std::string_view description{};  // for schemas; see `doc`

  // Absent reads as the member's default value.
  constexpr Field or_default() const {
    Field f = *this;
    f.presence = Presence::Defaulted;
    return f;
  }
  // An optional that is none is written as null instead of being left out.
  constexpr Field null_when_none() const
    requires is_optional_v<M>
  {
    Field f = *this;
    f.write = WriteRule::NullWhenNone;
    return f;
  }
  // Documentation of the field, carried into a schema as its "description".
  constexpr Field doc(std::string_view text) const {
    Field f = *this;
    f.description = text;
    return f;
  }
  // Left out of the written object while it equals its default value.
  constexpr Field skip_if_default() const
    requires std::equality_comparable<M>
  {
    Field f = *this;
    f.write = WriteRule::SkipIfDefault;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  if constexpr (is_optional_v<M>) {
    return {key, member, Presence::Optional, WriteRule::OmitNone};
  } else {
    return {key, member, Presence::Required, WriteRule::Always};
  }
}

// Reads a T from JSON text (serde_json::from_str rules; errors with position).
template <class T>
std::expected<T, Error> read(std::string_view json_text);

// Reads a T from a value (serde_json::from_value rules; errors without
// position). The constraint keeps text arguments from converting to values.
template <class T, class V>
  requires std::same_as<V, json::Value> || std::same_as<V, nlohmann::ordered_json>
std::expected<T, Error> read(const V& value);

// Writes a T as a JSON value, keys in declaration order.
template <class T>
nlohmann::ordered_json to_json(const T& value);
// Writes a T as compact JSON text (serde_json::to_string).
template <class T>
std::string write_compact(const T& value);
// Writes a T as pretty JSON text (serde_json::to_string_pretty).
template <class T>
std::string write_pretty(const T& value);

// The word of an enumeration value, and the value of a word.
template <class E>
std::string_view word(E value);
template <class E>
std::optional<E> from_word(std::string_view word);

}  // namespace kiv::rec

#include "base/record_impl.hpp"  // IWYU pragma: export
