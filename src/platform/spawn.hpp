// Transitional: the owned descriptor moved to platform/fd.hpp (fd::Fd) when
// process creation became platform/process.hpp. Include "platform/fd.hpp"
// and write fd::Fd; this header goes once nothing includes it. (A namespace
// named `spawn` cannot sit beside base/thread.hpp's kiv::spawn.)
#pragma once

#include "platform/fd.hpp"

namespace kiv::spawn {
using fd::Fd;
}  // namespace kiv::spawn
