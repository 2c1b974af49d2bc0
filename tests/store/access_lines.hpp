// The access store's notices as the user reads them, written out in full so
// that a change of wording fails the tests that quote them.
#pragma once

#include <filesystem>
#include <string>

namespace kiv::test {

// The warning of a store minted where one may have existed, for `path`.
inline std::string minted_line(const std::filesystem::path& path) {
  return "ACCESS_STORE_MINTED " + path.string() +
         " \u2014 no access store was present at first load in this process, so an EMPTY baseline was written "
         "(everything open that the chain leaves open). If this node had access rules, they are GONE: the store was "
         "removed while the daemon was down, and this mint replaced it. Re-apply them (`kiv endpoint access ...`); a "
         "restart cannot tell a wipe from a first boot.";
}

}  // namespace kiv::test
