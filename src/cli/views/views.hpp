// Every `--json` view record of the command line and the printer they share.
// A verb that prints one view may include just its area's header
// (messaging.hpp, endpoint.hpp, network.hpp, node.hpp) and print.hpp.
#pragma once

#include "cli/views/embedded.hpp"   // IWYU pragma: export
#include "cli/views/endpoint.hpp"   // IWYU pragma: export
#include "cli/views/messaging.hpp"  // IWYU pragma: export
#include "cli/views/network.hpp"    // IWYU pragma: export
#include "cli/views/node.hpp"       // IWYU pragma: export
#include "cli/views/print.hpp"      // IWYU pragma: export
