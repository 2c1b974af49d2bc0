#include "cli/cli.hpp"

#include "base/out.hpp"

namespace kiv::cli {

namespace {
std::vector<std::string>& arg_store() {
  static std::vector<std::string> a;
  return a;
}
}  // namespace

void set_args(int argc, char** argv) {
  arg_store().assign(argv, argv + argc);
}

const std::vector<std::string>& args() { return arg_store(); }

int cli_run() {
  const auto& a = args();
  if (a.size() >= 2 && (a[1] == "--version" || a[1] == "-V")) {
    out::println("kiv " KIV_VERSION);
    return 0;
  }
  out::println("kiv " KIV_VERSION " - harness-independent core for AI coding agents");
  out::println("");
  out::println("Usage: kiv [OPTIONS] [COMMAND]");
  return 0;
}

}  // namespace kiv::cli
