#include "net/sealmsg.hpp"

namespace kiv::ndjson {

using sealmsg::kEnrollmentWord;
using sealmsg::kRecordKey;
using sealmsg::kSealWord;
using sealmsg::SealWireRecord;

std::string LineCodec<SealWireRecord>::write(const SealWireRecord& record) {
  if (const auto* s = std::get_if<seal::SealRecord>(&record)) return write_tagged<kRecordKey>(kSealWord, *s);
  return write_tagged<kRecordKey>(kEnrollmentWord, std::get<enroll::EnrollmentRecord>(record));
}

std::optional<SealWireRecord> LineCodec<SealWireRecord>::read(std::string_view line) {
  const auto word = tag_of(line);
  if (word == kSealWord) {
    if (auto s = read_tagged<seal::SealRecord, kRecordKey>(line, kSealWord)) return SealWireRecord(std::move(*s));
  } else if (word == kEnrollmentWord) {
    if (auto e = read_tagged<enroll::EnrollmentRecord, kRecordKey>(line, kEnrollmentWord)) {
      return SealWireRecord(std::move(*e));
    }
  }
  return std::nullopt;
}

}  // namespace kiv::ndjson
