#include "store/trust/trustwarn.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/utf8.hpp"
#include "platform/error.hpp"
#include "proto/addr.hpp"
#include "store/mechanics/atomic.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::trustwarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerDir = "trust-warned";

// `s` without trailing Unicode white space; leading white space stays.
std::string_view trim_end(std::string_view s) {
  const auto core = utf8::trim(s);
  if (core.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(core.data() - s.data()) + core.size());
}

bool node_key_chars_ok(std::string_view node) {
  if (node.empty()) return false;
  for (const char c : node) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// None for a session id that would name no session of its own.
std::optional<fs::path> marker_session_dir(std::string_view session_id) {
  const auto segment = perch::sanitize_segment(session_id);
  if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
  return perch::session_dir(session_id);
}

std::expected<void, Error> check_owner(std::string_view owner) {
  if (auto ok = addr::validate_endpoint_id(owner); !ok) {
    return std::unexpected(ioerr::make(ioerr::Kind::InvalidInput, ok.error().text()));
  }
  return {};
}

}  // namespace

std::string OverrideError::text() const {
  if (kind == Kind::Empty) {
    return "an override must say something — to go back to the default advisory, withdraw it with `kiv endpoint "
           "trust-warning reset`";
  }
  return fmt::format(
      "override is {} characters, over the {}-character limit — the warning is read ahead of every admitted "
      "stranger's message, and a long advisory buries the line telling the agent how to classify them",
      chars, kOverrideMaxChars);
}

std::optional<std::string> read_override(std::string_view owner) {
  return read_override_in(perch::trust_warnings_dir(), owner);
}

std::optional<std::string> read_override_in(const fs::path& dir, std::string_view owner) {
  if (!addr::validate_endpoint_id(owner)) return std::nullopt;
  const auto text = docfile::read_text(dir / std::string(owner));
  if (!text) return std::nullopt;
  const auto kept = trim_end(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

std::expected<std::string, OverrideError> check_override_text(std::string_view text) {
  const auto kept = trim_end(text);
  if (kept.empty()) return std::unexpected(OverrideError{OverrideError::Kind::Empty, 0});
  const auto n = utf8::char_count(kept);
  if (n > kOverrideMaxChars) return std::unexpected(OverrideError{OverrideError::Kind::TooLong, n});
  return std::string(kept);
}

std::string override_error_message(const OverrideError& error) { return error.text(); }

std::expected<void, Error> write_override(std::string_view owner, std::string_view text) {
  return write_override_in(perch::trust_warnings_dir(), owner, text);
}

std::expected<void, Error> write_override_in(const fs::path& dir, std::string_view owner, std::string_view text) {
  if (auto ok = check_owner(owner); !ok) return ok;
  auto accepted = check_override_text(text);
  if (!accepted) return std::unexpected(ioerr::make(ioerr::Kind::InvalidInput, accepted.error().text()));
  if (auto made = docfile::ensure_dir(dir); !made) return std::unexpected(made.error());
  if (auto written = atomic::write_atomic(dir / std::string(owner), *accepted + "\n"); !written) {
    return std::unexpected(ioerr::from_os(written.error()));
  }
  return {};
}

std::expected<bool, Error> reset_override(std::string_view owner) {
  return reset_override_in(perch::trust_warnings_dir(), owner);
}

std::expected<bool, Error> reset_override_in(const fs::path& dir, std::string_view owner) {
  if (auto ok = check_owner(owner); !ok) return std::unexpected(ok.error());
  const auto file = dir / std::string(owner);
  std::error_code ec;
  const bool removed = fs::remove(file, ec);
  if (ec) return std::unexpected(ioerr::from_os(platform::sys_error("remove " + file.string(), ec.value())));
  return removed;
}

std::optional<std::string> warned_key(const TrustSender& sender) {
  if (sender.kind == TrustSender::Kind::Proven) {
    if (!addr::validate_endpoint_id(sender.id)) return std::nullopt;
    return "endpoint-" + sender.id;
  }
  if (!node_key_chars_ok(sender.id)) return std::nullopt;
  return "node-" + sender.id;
}

bool trust_warning_due(std::string_view session_id, const TrustSender& sender) {
  const auto dir = marker_session_dir(session_id);
  if (!dir) return true;
  return trust_warning_due_in(*dir, sender);
}

bool trust_warning_due_in(const fs::path& session_dir, const TrustSender& sender) {
  const auto key = warned_key(sender);
  if (!key) return true;
  std::error_code ec;
  const bool marked = fs::exists(session_dir / kMarkerDir / *key, ec);
  // A failed test warns rather than loses the warning.
  return ec || !marked;
}

void mark_trust_warned(std::string_view session_id, const TrustSender& sender) {
  if (const auto dir = marker_session_dir(session_id)) mark_trust_warned_in(*dir, sender);
}

void mark_trust_warned_in(const fs::path& session_dir, const TrustSender& sender) {
  const auto key = warned_key(sender);
  if (!key) return;
  const auto dir = session_dir / kMarkerDir;
  if (!docfile::ensure_dir(dir)) return;
  (void)atomic::write_atomic(dir / *key, "");
}

std::optional<std::string> monic_add_command(std::string_view agent_id, std::string_view text) {
  std::string triggers;
  try {
    nlohmann::ordered_json trigger;
    trigger["kind"] = "sender";
    trigger["pattern"] = std::string(agent_id);
    trigger["regex"] = false;
    triggers = nlohmann::ordered_json::array({trigger}).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // an id that is not UTF-8
  }
  return fmt::format("printf '%s' \"{}\" | kiv endpoint monic add --target {} --triggers '{}'", text, agent_id,
                     triggers);
}

std::string record_hint(std::string_view endpoint_id) {
  if (addr::validate_endpoint_id(endpoint_id)) {
    if (auto line = monic_add_command(endpoint_id, kRecordHintText)) return *line;
  }
  return std::string(kMonicAddHelp);
}

std::string sender_label(const TrustSender& sender) {
  if (sender.kind == TrustSender::Kind::Proven) return sender.id;
  return "an unnamed sender on node " + sender.id;
}

std::string compose_trust_warning(const TrustSender& sender, const std::optional<std::string>& override_text) {
  std::string out = "TRUST WARNING — this message is from " + sender_label(sender) +
                    ", who reached you through an access rule rather than through anything you decided about them. "
                    "You hold no note about them.\n";
  out += override_text ? std::string_view(*override_text) : kDefaultAdvisory;
  out += '\n';
  if (sender.kind == TrustSender::Kind::Proven) {
    out += "Once you have decided what they are to you, record it and this warning stops: ";
    out += record_hint(sender.id);
  } else {
    out +=
        "Their sender could not be proven, so there is nobody to record a note about — this warning stands until "
        "they reach you from a daemon that stamps its senders. To stop hearing from node " +
        sender.id + " at all, remove the rule that admits it (`kiv endpoint access`).";
  }
  out += '\n';
  return out;
}

}  // namespace kiv::trustwarn
