#include "cli/verbs/spoolaudit.hpp"

#include <system_error>

#include "base/out.hpp"
#include "base/record.hpp"
#include "cli/verbvalues.hpp"
#include "proto/emit.hpp"
#include "store/node/perch.hpp"
#include "store/delivery/spool.hpp"

namespace kiv::cli {

namespace {

int fail(std::string_view id, std::string_view error) {
  emit::emit_line("SPOOL_AUDIT_FAIL:" + std::string(id) + ": " + std::string(error));
  return 1;
}

}  // namespace

int cmd_spool_audit(std::string_view id, bool json) {
  auto dir = perch::perch_dir(id);
  if (!dir) return fail(id, dir.error().text());
  // Reading must not make a spool where there is none.
  std::error_code ec;
  if (!std::filesystem::exists(*dir / spool::kSpoolFile, ec))
    return fail(id, "no spool at " + (*dir / spool::kSpoolFile).string());
  auto rows = spool::audit_rows(*dir);
  if (!rows) return fail(id, rows.error().text());
  if (json) {
    out::println(rec::write_compact(*rows));
  } else {
    out::print(spool_audit_lines(id, *rows));
  }
  return 0;
}

int spool_audit_entry(const Invocation& inv) {
  return cmd_spool_audit(inv.here.text("id").value_or(""), inv.here.flag("json"));
}

}  // namespace kiv::cli
