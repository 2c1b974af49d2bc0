// `kiv spool-audit <id> [--json]`, a hidden diagnostic: every retained row
// of an endpoint's spool with who took it (leg, session id, process id, time),
// as a header and one line per row, or with its own `--json` as one compact
// JSON array of `SpoolAuditRow`. Reads only. An id without a readable spool
// is "SPOOL_AUDIT_FAIL:<id>: <error>" (notice) with exit code 1.
#pragma once

#include <string_view>

#include "cli/dispatch.hpp"

namespace kiv::cli {

int cmd_spool_audit(std::string_view id, bool json);
// The grammar's handler; `--json` is the verb's own switch.
int spool_audit_entry(const Invocation& inv);

}  // namespace kiv::cli
