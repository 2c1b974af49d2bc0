#include "cli/verbvalues.hpp"

#include <algorithm>
#include <charconv>

#include "cli/argparse/text.hpp"

namespace kiv::cli {

namespace {

constexpr std::uint64_t kSecondsPerMinute = 60;

std::string hint_error(std::string_view text) {
  return "invalid timeout " + argparse::quoted(text) +
         ": use a number of minutes (30), or a number with an explicit unit (90s, 2m)";
}

std::string_view trim_ascii(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
}

}  // namespace

std::chrono::seconds RingTimeout::duration() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  std::uint64_t secs = count;
  if (unit == Unit::Minutes) secs = count > kMax / kSecondsPerMinute ? kMax : count * kSecondsPerMinute;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, kMax)));
}

std::expected<RingTimeout, std::string> parse_ring_timeout(std::string_view text) {
  auto t = argparse::trim_unicode(text);
  RingTimeout out;
  if (t.ends_with('s')) {
    out.unit = RingTimeout::Unit::Seconds;
    t.remove_suffix(1);
  } else if (t.ends_with('m')) {
    t.remove_suffix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(hint_error(text));
  }
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out.count);
  if (ec != std::errc()) return std::unexpected("invalid timeout " + argparse::quoted(text) + ": the value does not fit");
  return out;
}

std::expected<void, std::string> ring_timeout_value_parser(std::string_view text) {
  if (auto r = parse_ring_timeout(text); !r) return std::unexpected(r.error());
  return {};
}

std::string spool_audit_lines(std::string_view id, const std::vector<spool::SpoolAuditRow>& rows) {
  std::string out = "spool audit for " + std::string(id) + " — " + std::to_string(rows.size()) + " row(s)\n";
  for (const auto& r : rows) {
    out += "  #" + std::to_string(r.id) + " from=" + (r.from.empty() ? "-" : r.from) + " ";
    if (!r.delivered) {
      out += "pending";
    } else {
      out += "taken by " + r.taken_leg.value_or("?") + " sid=" + r.taken_sid.value_or("-") +
             " pid=" + (r.taken_pid ? std::to_string(*r.taken_pid) : "-") +
             " at=" + (r.taken_at_ms ? std::to_string(*r.taken_at_ms) : "-");
    }
    out += '\n';
  }
  return out;
}

std::optional<std::string> daemon_pid_text(bool running, std::optional<std::string_view> pid_file) {
  if (!running || !pid_file) return std::nullopt;
  auto t = trim_ascii(*pid_file);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<bool> broker_stale(bool running, bool reported, std::optional<std::string_view> version) {
  if (!running || !reported) return std::nullopt;
  return !version || *version != kBuildVersion;
}

std::optional<bool> coordinator_stale(bool running, bool reported, std::optional<std::string_view> version) {
  if (!running || !reported || !version) return std::nullopt;
  return *version != kBuildVersion;
}

std::string driver_note(std::string_view who) {
  return who.empty() ? std::string() : " (currently driven from " + std::string(who) + ")";
}

std::string qualifier_fragment(std::optional<std::string_view> qualifier) {
  return qualifier ? " --qualifier " + std::string(*qualifier) : std::string();
}

}  // namespace kiv::cli
