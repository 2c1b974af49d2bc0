// Small questions the rest of kiv asks of a manifest's sections.
#include <algorithm>
#include <charconv>

#include "base/utf8.hpp"
#include "runtime/manifest/manifest.hpp"
#include "store/mechanics/textcase.hpp"

namespace kiv::manifest {

namespace {

// One piece of a dotted version: its number, or 0 when it is none.
uint64_t version_piece(std::string_view piece) {
  piece = utf8::trim(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  return ec == std::errc() && end == piece.data() + piece.size() && !piece.empty() ? n : 0;
}

std::vector<uint64_t> version_pieces(std::string_view v) {
  std::vector<uint64_t> out;
  for (size_t start = 0;;) {
    const size_t dot = v.find('.', start);
    out.push_back(version_piece(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start)));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::vector<InjectMethod> inject_methods(const Inject* inject, bool idle) {
  std::vector<InjectMethod> methods;
  if (inject) methods = idle ? inject->idle : inject->activity;
  if (methods.empty()) methods.push_back(InjectMethod::Hook);
  return methods;
}

bool core_version_satisfies(std::string_view min, std::string_view running) {
  const auto want = version_pieces(min);
  const auto have = version_pieces(running);
  for (size_t i = 0; i < std::max(want.size(), have.size()); ++i) {
    const uint64_t w = i < want.size() ? want[i] : 0;
    const uint64_t h = i < have.size() ? have[i] : 0;
    if (w != h) return h > w;
  }
  return true;
}

std::string shortcut_basename(const Adapter& adapter) {
  const auto& b = adapter.shortcut_basename;
  return b && !utf8::is_blank(*b) ? *b : "kiv";
}

std::string normalized_binary_name(std::string_view name) {
  std::string lowered = textcase::lower(name);
  if (const size_t dot = lowered.find('.'); dot != std::string::npos) lowered.resize(dot);
  return lowered;
}

bool hosts_binary(const Adapter& adapter, std::string_view name) {
  if (adapter.kind != AdapterKind::Harness) return false;
  const std::string wanted = normalized_binary_name(name);
  return std::ranges::any_of(adapter.host_binaries,
                             [&](const std::string& b) { return normalized_binary_name(b) == wanted; });
}

}  // namespace kiv::manifest
