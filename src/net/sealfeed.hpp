// The seal feed between the nodes of a subnet, on the side of the stores.
//
// Sending: the pump builds one subnet's feed body from the seal and enrolment
// stores (every seal whose minter names the subnet, then every enrolment of
// the subnet, in store order) and sends nothing when it is empty. Receiving:
// the seal feed's reader runs its merge step over the records of a batch,
// against the stores it loaded, and then saves each store an outcome added to.
// `merge_seal_record` is that step, given the reader's membership test.
//
// Pure functions over stores held by the caller; the caller serialises access
// to the stores (the ceremony lock) and saves them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "net/sealmsg.hpp"
#include "store/node/enroll.hpp"
#include "store/node/seal.hpp"

namespace kiv::sealfeed {

using sealmsg::SealWireRecord;

// The subnet a record belongs to: a seal's minter subnet qualifier (none when
// the minter does not parse or has none), an enrolment's `subnet`.
std::optional<std::string> record_subnet(const SealWireRecord& record);

// The feed body of `subnet`: one SealWireRecord line per seal of the subnet,
// then one per enrolment of the subnet, each in store order. Subnet names
// compare as exact bytes. Empty when the subnet has neither.
std::string seal_feed_body(const seal::SealStore& seals, const enroll::EnrollStore& enrolls, std::string_view subnet);

// What the merge step did with one received record: dropped, or the result
// of inserting it into its store.
struct Dropped {
  bool operator==(const Dropped&) const = default;
};
using MergeOutcome = std::variant<Dropped, seal::SealInsertOutcome, enroll::EnrollInsertOutcome>;

template <class F>
concept MergeStep =
    std::is_invocable_r_v<MergeOutcome, F&, const SealWireRecord&, seal::SealStore&, enroll::EnrollStore&>;

// Runs `merge` (which carries the reader's context) over `records` in order
// against the two stores; the outcomes, one per record, in record order.
template <MergeStep Merge>
std::vector<MergeOutcome> apply_seal_feed(seal::SealStore& seals, enroll::EnrollStore& enrolls,
                                          std::span<const SealWireRecord> records, Merge&& merge) {
  std::vector<MergeOutcome> outcomes;
  outcomes.reserve(records.size());
  for (const SealWireRecord& record : records) outcomes.push_back(merge(record, seals, enrolls));
  return outcomes;
}

// The merge step of the seal feed's reader: a record whose subnet is unknown
// or empty, or that `admitted` refuses (this node does not hold the subnet,
// or the sending node is no live member of it), is dropped; any other is
// inserted into its store (a held token, or a held node and subnet, is never
// replaced).
MergeOutcome merge_seal_record(const SealWireRecord& record, seal::SealStore& seals, enroll::EnrollStore& enrolls,
                               const std::function<bool(std::string_view subnet)>& admitted);

}  // namespace kiv::sealfeed
