// Progress documents of file transfers, one per transfer id and direction,
// by default under <home>/transfers. Each write replaces the document
// atomically (not flushed to the disk); nothing in the system reads them
// back: they are there for observers. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.hpp"
#include "store/mechanics/ioerr.hpp"

namespace kiv::xfer {

struct XferProgress {
  std::string xfer_id;
  std::string path;  // as the transfer names it
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string state;  // "active", "done", "error"
};

// <home>/transfers; creates nothing.
std::filesystem::path transfers_dir();
// ASCII letters, digits, '-' and '_' stay; any other character becomes '_'.
std::string file_safe_id(std::string_view xfer_id);
// "recv" for the receiving side, "send" for the sending side.
std::string_view direction_word(bool incoming);
// dir/<safe id>.<direction>.json
std::filesystem::path progress_path(const std::filesystem::path& dir, std::string_view xfer_id, bool incoming);
// Creates `dir` when missing and replaces the transfer's document.
std::expected<void, ioerr::Error> write_progress(const std::filesystem::path& dir, bool incoming,
                                                 const XferProgress& progress);

}  // namespace kiv::xfer

template <>
struct kiv::rec::Record<kiv::xfer::XferProgress> {
  using T = kiv::xfer::XferProgress;
  static constexpr std::string_view name = "XferProgress";
  static constexpr auto fields =
      std::tuple{rec::field("xfer_id", &T::xfer_id), rec::field("path", &T::path),
                 rec::field("bytes_done", &T::bytes_done), rec::field("bytes_total", &T::bytes_total),
                 rec::field("state", &T::state)};
};
