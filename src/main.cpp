// The program's entry: every role of the one executable (command line, daemon,
// brain) starts here. The command-line body runs with a 16 MiB stack: on the
// main thread once its stack limit is raised that far, or else on a "kiv-cli"
// thread of that size. The process exits with the body's code, 0 for a broken
// pipe and 101 for any other panic.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/out.hpp"
#include "base/panic.hpp"
#include "cli/cli.hpp"
#include "platform/process.hpp"

namespace {

constexpr size_t kCliStackBytes = 16 * 1024 * 1024;

// Flushes standard output and ends the process with `code`. Static
// destructors are not run: other threads may still be using what they own.
[[noreturn]] void finish(int code) {
  kiv::panic::run_guarded("kiv-cli", [] {
    kiv::out::flush();
    return 0;
  });
  std::fflush(stderr);
  _exit(code);
}

void* cli_thread(void*) {
  finish(kiv::panic::run_guarded("kiv-cli", kiv::cli::cli_run));
}

int run_on_cli_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kCliStackBytes);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, cli_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    pthread_setname_np(tid, "kiv-cli");
    pthread_join(tid, nullptr);
    // The thread ends the process itself; reaching here means it did not.
    return kiv::panic::kPanicExitCode;
  }
  std::string line = std::string("CLI_STACK_FALLBACK: ") + std::strerror(rc) +
                     " \xE2\x80\x94 running on the main thread's smaller stack\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return kiv::panic::run_guarded("main", kiv::cli::cli_run);
}

// The main thread's stack grows on demand up to the soft limit, so raising
// the limit gives the body its 16 MiB without a thread of its own (whose
// stack mapping and second malloc arena every start would pay for).
int run_cli() {
  if (kiv::process::raise_stack_limit(kCliStackBytes)) return kiv::panic::run_guarded("kiv-cli", kiv::cli::cli_run);
  return run_on_cli_thread();
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with EPIPE, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  kiv::panic::install_hook();
  kiv::cli::set_args(argc, argv);
  finish(run_cli());
}
