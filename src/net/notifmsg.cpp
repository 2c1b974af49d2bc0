#include "net/notifmsg.hpp"

#include <algorithm>
#include <utility>

namespace kiv::ndjson {

using notifmsg::kRowKey;
using notifmsg::kRowWord;
using notifmsg::NotifRecord;

namespace {

// The seen set as the wire has it: ascending byte order, no repeats.
void normalise_seen(std::vector<std::string>& seen) {
  std::ranges::sort(seen);
  auto repeats = std::ranges::unique(seen);
  seen.erase(repeats.begin(), repeats.end());
}

}  // namespace

std::string LineCodec<NotifRecord>::write(const NotifRecord& record) {
  notif::NotifRow row = record.row;
  normalise_seen(row.seen);
  return write_tagged<kRowKey>(kRowWord, row);
}

std::optional<NotifRecord> LineCodec<NotifRecord>::read(std::string_view line) {
  auto row = read_tagged<notif::NotifRow, kRowKey>(line, kRowWord);
  if (!row) return std::nullopt;
  normalise_seen(row->seen);
  return NotifRecord{std::move(*row)};
}

}  // namespace kiv::ndjson
