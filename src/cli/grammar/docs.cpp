// The `docs` command: the node-local docs, opened or printed as a URL.
#include "cli/grammar/grammar.hpp"

namespace kiv::cli {

using namespace argparse;

namespace {

constexpr CommandSpec kDocsSubs[] = {
    cmd("url", "Print the resolved node-local docs URL (honoring port overrides)"),
};

}  // namespace

constexpr CommandSpec kDocsCommand =
    cmd("docs", "The node-local docs: open them in your browser, or print their URL")
        .full("The node-local docs: open them in your browser, or print their URL.\n\n"
              "Every release ships a version-matched docs bundle; the daemon serves it on loopback. Bare `kiv docs` "
              "opens the browser; `kiv docs url` prints the resolved URL for tools and agents.")
        .optional_subs(kDocsSubs)
        .reads(nullptr);

}  // namespace kiv::cli
