// Worker ids: "<parent>-w<N>", N counting from 1 per parent endpoint and never
// given out twice on the node.
//
// The last number lives in ".wseq" in the parent's "nested" directory under
// the perch root; an exclusive lock on ".wseq.lock" beside it is held from
// before the read until after the (synced) write, so processes and threads
// that ask at the same time get distinct, consecutive numbers. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kiv::worker_seq {

using Error = platform::Error;

// The new worker id for `parent`, which must be a valid endpoint id.
std::expected<std::string, Error> next_worker_seq(std::string_view parent);
// The same under an explicit perch root.
std::expected<std::string, Error> next_worker_seq_in(const std::filesystem::path& root, std::string_view parent);

}  // namespace kiv::worker_seq
