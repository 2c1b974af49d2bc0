#include "store/node/enroll.hpp"

#include <algorithm>
#include <utility>

#include "store/node/perch.hpp"
#include "store/mechanics/storedoc.hpp"

namespace kiv::enroll {

EnrollStore load_enroll_store_from(const std::filesystem::path& path) { return storedoc::load<EnrollStore>(path); }

EnrollStore load_enroll_store() { return load_enroll_store_from(perch::enrollments_path()); }

std::expected<void, Error> save_enroll_store_to(const EnrollStore& store, const std::filesystem::path& path) {
  return storedoc::save(store, path);
}

std::expected<void, Error> save_enroll_store(const EnrollStore& store) {
  return save_enroll_store_to(store, perch::enrollments_path());
}

const EnrollmentRecord* find_enrollment(const EnrollStore& store, std::string_view node, std::string_view subnet) {
  auto it = std::ranges::find_if(store.records,
                                 [&](const EnrollmentRecord& r) { return r.node == node && r.subnet == subnet; });
  return it == store.records.end() ? nullptr : &*it;
}

EnrollInsertOutcome insert_enrollment(EnrollStore& store, EnrollmentRecord record) {
  if (const EnrollmentRecord* held = find_enrollment(store, record.node, record.subnet)) {
    return *held == record ? EnrollInsertOutcome::Identical : EnrollInsertOutcome::Differs;
  }
  store.records.push_back(std::move(record));
  return EnrollInsertOutcome::Added;
}

}  // namespace kiv::enroll
