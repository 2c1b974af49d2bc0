#include "net/sealfeed.hpp"

#include <utility>

namespace kiv::sealfeed {

std::optional<std::string> record_subnet(const SealWireRecord& record) {
  if (const auto* s = std::get_if<seal::SealRecord>(&record)) return seal::seal_minter_subnet(*s);
  return std::get<enroll::EnrollmentRecord>(record).subnet;
}

std::string seal_feed_body(const seal::SealStore& seals, const enroll::EnrollStore& enrolls, std::string_view subnet) {
  std::string body;
  for (const seal::SealRecord& s : seals.records) {
    if (seal::seal_minter_subnet(s) == subnet) body += ndjson::write_seal_wire_record(SealWireRecord(s));
  }
  for (const enroll::EnrollmentRecord& e : enrolls.records) {
    if (e.subnet == subnet) body += ndjson::write_seal_wire_record(SealWireRecord(e));
  }
  return body;
}

MergeOutcome merge_seal_record(const SealWireRecord& record, seal::SealStore& seals, enroll::EnrollStore& enrolls,
                               const std::function<bool(std::string_view subnet)>& admitted) {
  const auto subnet = record_subnet(record);
  if (!subnet || subnet->empty() || !admitted(*subnet)) return Dropped{};
  if (const auto* s = std::get_if<seal::SealRecord>(&record)) return seal::insert_seal(seals, *s);
  return enroll::insert_enrollment(enrolls, std::get<enroll::EnrollmentRecord>(record));
}

}  // namespace kiv::sealfeed
