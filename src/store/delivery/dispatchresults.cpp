#include "store/delivery/dispatchresults.hpp"

#include <limits>
#include <system_error>

#include "base/json.hpp"
#include "base/record.hpp"
#include "platform/fileio.hpp"
#include "platform/homedir.hpp"
#include "base/utf8.hpp"

namespace kiv::dispatchresults {

namespace fs = std::filesystem;

namespace {

// The line as JSON sees it; the status is an externally tagged enumeration
// with payloads, which is read and written by hand below.
struct Line {
  std::string from;
  std::optional<std::string> target;
  json::Value status;
  std::uint64_t at_ms = 0;
};

}  // namespace
}  // namespace kiv::dispatchresults

template <>
struct kiv::rec::Record<kiv::dispatchresults::Line> {
  using R = kiv::dispatchresults::Line;
  static constexpr std::string_view name = "DispatchResult";
  static constexpr auto fields = std::tuple{rec::field("from", &R::from), rec::field("target", &R::target),
                                            rec::field("status", &R::status), rec::field("at_ms", &R::at_ms)};
};

namespace kiv::dispatchresults {

namespace {

json::Value tagged(std::string word, json::Object payload) {
  return json::Value(json::Object{json::Member{std::move(word), {}, json::Value(std::move(payload))}});
}

json::Value status_value(const DispatchStatus& status) {
  struct Visit {
    json::Value operator()(const Delivered&) const { return json::Value("delivered"); }
    json::Value operator()(const NoPerch&) const { return json::Value("no_perch"); }
    json::Value operator()(const NotDelivered& s) const {
      return tagged("not_delivered", {json::Member{"code", {}, json::Value(std::int64_t{s.code})}});
    }
    json::Value operator()(const SealMinted&) const { return json::Value("seal_minted"); }
    json::Value operator()(const SealRefused& s) const {
      return tagged("seal_refused", {json::Member{"reason", {}, json::Value(s.reason)}});
    }
  };
  return std::visit(Visit{}, status);
}

// The value of the one member named `key`; none when it is missing or given
// twice (a repeated key makes the line unreadable).
const json::Value* only_member(const json::Object& obj, std::string_view key) {
  const json::Value* found = nullptr;
  for (const json::Member& m : obj) {
    if (m.key != key) continue;
    if (found != nullptr) return nullptr;
    found = &m.value;
  }
  return found;
}

std::optional<DispatchStatus> unit_status(std::string_view word) {
  if (word == "delivered") return Delivered{};
  if (word == "no_perch") return NoPerch{};
  if (word == "seal_minted") return SealMinted{};
  return std::nullopt;
}

std::optional<DispatchStatus> parse_status(const json::Value& v) {
  if (const auto* word = v.get<std::string>()) return unit_status(*word);
  const auto* tag = v.get<json::Object>();
  if (tag == nullptr || tag->size() != 1) return std::nullopt;
  const json::Member& m = tag->front();
  if (auto unit = unit_status(m.key)) {
    if (!m.value.is<std::nullptr_t>()) return std::nullopt;
    return unit;
  }
  const auto* payload = m.value.get<json::Object>();
  if (payload == nullptr) return std::nullopt;
  if (m.key == "not_delivered") {
    const json::Value* code = only_member(*payload, "code");
    if (code == nullptr) return std::nullopt;
    std::int64_t n = 0;
    if (const auto* u = code->get<std::uint64_t>()) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      n = static_cast<std::int64_t>(*u);
    } else if (const auto* i = code->get<std::int64_t>()) {
      if (*i < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
      n = *i;
    } else {
      return std::nullopt;
    }
    return NotDelivered{static_cast<std::int32_t>(n)};
  }
  if (m.key == "seal_refused") {
    const json::Value* reason = only_member(*payload, "reason");
    if (reason == nullptr || !reason->is<std::string>()) return std::nullopt;
    return SealRefused{*reason->get<std::string>()};
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode_at(s, i);
    if (d.ch == utf8::kReplacement && d.len == 1) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

std::string to_line(const DispatchResult& result) {
  return rec::write_compact(Line{result.from, result.target, status_value(result.status), result.at_ms});
}

std::optional<DispatchResult> from_line(std::string_view line) {
  auto rec = rec::read<Line>(line);
  if (!rec) return std::nullopt;
  auto status = parse_status(rec->status);
  if (!status) return std::nullopt;
  return DispatchResult{std::move(rec->from), std::move(rec->target), std::move(*status), rec->at_ms};
}

fs::path dispatch_results_path(const fs::path& perch_dir) { return perch_dir / kFileName; }

std::expected<void, Error> append_dispatch_result(const fs::path& perch_dir, std::span<const DispatchResult> results) {
  if (results.empty()) return {};
  if (auto made = homedir::create_dirs(perch_dir); !made) return made;
  const fs::path path = dispatch_results_path(perch_dir);
  for (const DispatchResult& r : results) {
    // One append-mode write per line, so concurrent appenders interleave whole lines.
    if (auto w = fileio::append_file(path, to_line(r) + "\n"); !w) return w;
  }
  return {};
}

std::vector<DispatchResult> read_dispatch_results(const fs::path& perch_dir) {
  std::vector<DispatchResult> out;
  auto text = fileio::read_file(dispatch_results_path(perch_dir));
  if (!text || !valid_utf8(*text)) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (utf8::trim(line).empty()) continue;
    if (auto r = from_line(line)) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace kiv::dispatchresults
