// Seal replication records: the one-way seal feed between the nodes of a
// subnet.
//
// A `SealWireRecord` carries one whole seal (variant "seal") or one whole
// authenticator enrolment (variant "seal_enrollment"), each under the key
// "record": {"kind":"seal","record":{...}}. The records' own fields are those
// of the seal and enrolment stores. Lines are framed by ndjson; pure values,
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/ndjson.hpp"
#include "store/node/enroll.hpp"
#include "store/node/seal.hpp"

namespace kiv::sealmsg {

// Variant words; peers depend on them, never change them.
inline constexpr std::string_view kSealWord = "seal";
inline constexpr std::string_view kEnrollmentWord = "seal_enrollment";
inline constexpr std::string_view kRecordKey = "record";

using SealWireRecord = std::variant<seal::SealRecord, enroll::EnrollmentRecord>;

}  // namespace kiv::sealmsg

template <>
struct kiv::ndjson::LineCodec<kiv::sealmsg::SealWireRecord> {
  static std::string write(const kiv::sealmsg::SealWireRecord& record);
  static std::optional<kiv::sealmsg::SealWireRecord> read(std::string_view line);
};

namespace kiv::ndjson {

inline std::string write_seal_wire_record(const sealmsg::SealWireRecord& record) { return write_record(record); }
inline std::vector<sealmsg::SealWireRecord> drain_seal_wire_records(LineReader<sealmsg::SealWireRecord>& reader,
                                                                    std::string_view chunk) {
  return drain_records(reader, chunk);
}

}  // namespace kiv::ndjson
