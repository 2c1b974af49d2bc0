#include "base/thread.hpp"

#include <pthread.h>

namespace kiv::detail {

namespace {
constexpr size_t kMaxThreadNameBytes = 15;  // the kernel's limit, without the NUL
}

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, kMaxThreadNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kiv::detail
