// Starting the program's threads. Every thread of kiv is a named std::jthread
// whose body runs under the panic policy (base/panic.hpp): anything the body
// throws ends the whole process as a panic does. Names are cut to 15 bytes,
// the kernel's limit, and show up in ps, top and panic reports.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/panic.hpp"

namespace kiv {

namespace detail {
// Names the calling thread (cut to 15 bytes).
void name_this_thread(std::string_view name);
}  // namespace detail

// Starts `fn` on a new thread named `name`. `fn` takes either no argument or
// the std::stop_token of the returned jthread (which asks for the stop when
// it is destroyed, then joins).
template <class F>
std::jthread spawn(std::string name, F fn) {
  return std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token stop) mutable {
    detail::name_this_thread(name);
    panic::run_guarded(name, [&]() -> int {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        fn(std::move(stop));
      } else {
        fn();
      }
      return 0;
    });
  });
}

}  // namespace kiv
