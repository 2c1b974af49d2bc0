// Peer record framing: newline-delimited JSON on the streams between nodes.
//
// Every stream of "kiv-core/net/0" carries records of one family, each the
// compact JSON text of one record followed by one line feed (the writer
// escapes control characters, so a record never spans lines). `write_record`
// makes a record's line. A `LineReader` is fed the data chunks of one stream
// in arrival order (their boundaries need not match line boundaries) and
// `drain_records` returns, in order, the records each chunk completed.
//
// Reading rules: a line must hold exactly one JSON value (blanks around it,
// a carriage return before the line feed included) of the stream's record
// type; unknown keys are skipped; a repeated known key, a missing required
// key, a value of the wrong type or width, bad UTF-8 or a byte-order mark make
// the line unreadable. An unreadable line is dropped silently and the lines
// after it read normally. Bytes after the last line feed are never a record.
// A line longer than the reader's bound is dropped like an unreadable one, so
// a peer that never sends a line feed cannot grow a reader without limit.
//
// How one record type reads and writes its line is its `LineCodec`: plain
// records go through the record layer (array form included); kind-tagged
// families ({"kind": <word>, ...}) specialise it with `tag_of`,
// `read_tagged` and `write_tagged`.
//
// `write_record` is stateless and may run on any thread; a LineReader belongs
// to the one thread that serves its stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace kiv::ndjson {

// Longest line a reader keeps. Far above the longest line our writers make
// (a transfer chunk record: 64 KiB of payload as base64, about 88 KiB).
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// How record type T is written to and read from one line (without its line
// feed). Plain records use the record layer; tagged families specialise.
template <class T>
struct LineCodec {
  static std::string write(const T& record) { return rec::write_compact(record); }
  static std::optional<T> read(std::string_view line) {
    auto r = rec::read<T>(line);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

// The bytes of one record's line: its compact JSON text and one line feed.
template <class T>
std::string write_record(const T& record) {
  std::string line = LineCodec<T>::write(record);
  line.push_back('\n');
  return line;
}

// Splits a byte stream into lines; the type-free half of a LineReader.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  void append(std::string_view chunk);
  // The next complete line, without its line feed, or none until more bytes
  // come. The view lives until the next call on this splitter.
  std::optional<std::string_view> next();
  // Bytes received after the last line feed (none while an overlong line is
  // being skipped: those bytes are already gone).
  std::string_view pending() const { return std::string_view(buf_).substr(start_); }

 private:
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;  // first byte of the pending line
  std::size_t scan_ = 0;   // where the search for the next line feed resumes
  bool skipping_ = false;  // inside a line longer than max_line_
};

// The reader of one stream of records of type T; made empty, never shared.
template <class T>
class LineReader {
 public:
  explicit LineReader(std::size_t max_line = kMaxLineBytes) : lines_(max_line) {}
  std::string_view pending() const { return lines_.pending(); }

  template <class U>
  friend std::vector<U> drain_records(LineReader<U>& reader, std::string_view chunk);

 private:
  LineSplitter lines_;
};

// Appends `chunk` to the reader and returns every record it completed, in
// stream order (possibly none).
template <class T>
std::vector<T> drain_records(LineReader<T>& reader, std::string_view chunk) {
  std::vector<T> out;
  reader.lines_.append(chunk);
  while (auto line = reader.lines_.next()) {
    if (auto record = LineCodec<T>::read(*line)) out.push_back(std::move(*record));
  }
  return out;
}

// ---- Kind-tagged families ----
//
// A variant is written as one object: "kind" (the variant's word) first, then
// its one field under `Key`. It reads with "kind" anywhere in the object, or
// as the array form [<word>, <field>].

// The variant word of a line: the last "kind" of an object, or the first
// element of an array, when it is a string. None when the line is not one
// JSON value or holds no such word. The line must still be read whole with
// `read_tagged`, which refuses a repeated "kind".
std::optional<std::string> tag_of(std::string_view line);

// The shape of one variant on the wire.
template <class Payload, const std::string_view& Key>
struct Tagged {
  std::string kind;
  Payload payload;
};

// The payload of a line of the variant `word` whose field is `Key`; none when
// the line does not read as that variant.
template <class Payload, const std::string_view& Key>
std::optional<Payload> read_tagged(std::string_view line, std::string_view word) {
  auto r = rec::read<Tagged<Payload, Key>>(line);
  if (!r || r->kind != word) return std::nullopt;
  return std::move(r->payload);
}

// The line text of the variant `word` carrying `payload` under `Key`.
template <const std::string_view& Key, class Payload>
std::string write_tagged(std::string_view word, const Payload& payload) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = std::string(word);
  o[std::string(Key)] = rec::to_json(payload);
  return json::write_compact(o);
}

}  // namespace kiv::ndjson

template <class Payload, const std::string_view& Key>
struct kiv::rec::Record<kiv::ndjson::Tagged<Payload, Key>> {
  using T = kiv::ndjson::Tagged<Payload, Key>;
  static constexpr std::string_view name = "Tagged";
  static constexpr auto fields = std::tuple{rec::field("kind", &T::kind), rec::field(Key, &T::payload)};
};
