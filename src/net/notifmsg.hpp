// Notification replication records: the one-way notification feed between
// the nodes of a subnet.
//
// A `NotifRecord` has one variant, "row", carrying one notification row as a
// nested object under the key "row": {"kind":"row","row":{...}}; the row's
// own "kind" inside it is the notification's kind word. The row's fields are
// those of the notification store; "scope" is written only when it is "node"
// (which the feed never sends) and reads as "subnet" when absent. The "seen"
// set is written in ascending byte order and read with repeats collapsed.
// Lines are framed by ndjson; pure values, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ndjson.hpp"
#include "store/delivery/notif.hpp"

namespace kiv::notifmsg {

// Variant word and key; peers depend on them, never change them.
inline constexpr std::string_view kRowWord = "row";
inline constexpr std::string_view kRowKey = "row";

struct NotifRecord {
  notif::NotifRow row;
  bool operator==(const NotifRecord&) const = default;
};

}  // namespace kiv::notifmsg

template <>
struct kiv::ndjson::LineCodec<kiv::notifmsg::NotifRecord> {
  static std::string write(const kiv::notifmsg::NotifRecord& record);
  static std::optional<kiv::notifmsg::NotifRecord> read(std::string_view line);
};

namespace kiv::ndjson {

inline std::string write_notif_record(const notifmsg::NotifRecord& record) { return write_record(record); }
inline std::vector<notifmsg::NotifRecord> drain_notif_records(LineReader<notifmsg::NotifRecord>& reader,
                                                              std::string_view chunk) {
  return drain_records(reader, chunk);
}

}  // namespace kiv::ndjson
