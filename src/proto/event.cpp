#include "proto/event.hpp"

#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace kiv::event {

namespace {

constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";

// Both escapes in one pass: the entities, then every CR LF, lone CR and LF
// as one line break written as `line_break`.
std::string escape(std::string_view s, std::string_view line_break) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (const char c = s[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += line_break;
        break;
      case '\n': out += line_break; break;
      default: out += c;
    }
  }
  return out;
}

// Replaces each pattern by its character, earlier patterns first. No pattern
// overlaps another and no replacement forms a new match, so one left-to-right
// pass gives what the replacements in sequence would.
std::string unescape(std::string_view s, std::span<const std::pair<std::string_view, char>> table) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    for (const auto& [pat, ch] : table) {
      if (s.substr(i).starts_with(pat)) {
        out += ch;
        i += pat.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

constexpr std::array<std::pair<std::string_view, char>, 5> kAttrEntities = {
    {{"&#10;", '\n'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}}};
constexpr std::array<std::pair<std::string_view, char>, 6> kBodyEntities = {
    {{"<br>", '\n'}, {"&#10;", '\n'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}}};

std::vector<Attribute> read_attributes(std::string_view rest) {
  std::vector<Attribute> out;
  for (;;) {
    const auto eq = rest.find("=\"");
    if (eq == std::string_view::npos) break;
    std::string_view name = rest.substr(0, eq);
    if (const auto sp = name.find_first_of(" \t"); sp != std::string_view::npos) name = name.substr(sp + 1);
    name = utf8::trim(name);
    const auto close = rest.find('"', eq + 2);
    if (close == std::string_view::npos) break;
    if (!name.empty()) {
      out.push_back({std::string(name), unescape_attr_value(rest.substr(eq + 2, close - eq - 2))});
    }
    rest = rest.substr(close + 1);
  }
  return out;
}

void append_attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += escape_attr_value(value);
  out += '"';
}

bool is_sidecar(std::string_view name) { return name == kMnemonicsJsonAttr || name == kTrustWarningAttr; }

bool valid_attr_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string escape_attr_value(std::string_view v) { return escape(v, "&#10;"); }
std::string escape_body(std::string_view body) { return escape(body, "<br>"); }
std::string unescape_attr_value(std::string_view v) { return unescape(v, kAttrEntities); }
std::string unescape_body(std::string_view body) { return unescape(body, kBodyEntities); }

std::string render_event(std::string_view type, std::span<const Attribute> attrs, std::string_view body) {
  std::string out = "<EVENT type=\"";
  out += escape_attr_value(type);
  out += '"';
  for (const auto& a : attrs) append_attr(out, a.name, a.value);
  out += '>';
  out += escape_body(body);
  out += kClose;
  return out;
}

std::optional<ParsedEvent> parse_event(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  if (!t.starts_with(kOpen)) return std::nullopt;
  if (t.size() > kOpen.size() && t[kOpen.size()] == '-') return std::nullopt;
  const auto gt = t.find('>', kOpen.size());
  if (gt == std::string_view::npos) return std::nullopt;
  const std::string_view rest = t.substr(gt + 1);
  if (!rest.ends_with(kClose)) return std::nullopt;

  ParsedEvent ev;
  ev.attributes = read_attributes(t.substr(kOpen.size(), gt - kOpen.size()));
  if (const auto kind = event_attr(ev, "type")) ev.kind = std::string(*kind);
  ev.body = unescape_body(rest.substr(0, rest.size() - kClose.size()));
  return ev;
}

std::optional<std::string_view> event_attr(const ParsedEvent& ev, std::string_view name) {
  for (const auto& a : ev.attributes) {
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> event_sender(const ParsedEvent& ev) { return event_attr(ev, "from"); }

std::string render_msg_event(std::string_view sender, std::span<const Attribute> extra,
                             std::string_view body) {
  std::vector<Attribute> attrs;
  attrs.reserve(extra.size() + 1);
  attrs.push_back({"from", std::string(sender)});
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  return render_event("msg", attrs, body);
}

std::string render_user_msg_event(std::string_view sender, std::string_view body) {
  const Attribute from{"from", std::string(sender)};
  return render_event("user-msg", std::span(&from, 1), body);
}

bool is_event_block(std::string_view text) { return text.starts_with("<EVENT ") && text.ends_with(kClose); }

bool is_reply_or_notify(std::string_view type) { return type == "reply" || type == "notify"; }

std::optional<std::string> strip_sidecar_attributes(std::string_view text) {
  if (!is_event_block(text)) return std::nullopt;
  if (text.find(kMnemonicsJsonAttr) == std::string_view::npos &&
      text.find(kTrustWarningAttr) == std::string_view::npos) {
    return std::nullopt;
  }
  const auto ev = parse_event(text);
  if (!ev) return std::nullopt;
  bool any = false;
  for (const auto& a : ev->attributes) any = any || is_sidecar(a.name);
  if (!any) return std::nullopt;

  std::string out(kOpen);
  for (const auto& a : ev->attributes) {
    if (!is_sidecar(a.name) && valid_attr_name(a.name)) append_attr(out, a.name, a.value);
  }
  out += '>';
  out += escape_body(ev->body);
  out += kClose;
  return out;
}

EndpointType parse_endpoint_type(std::string_view word) {
  using Kind = EndpointType::Kind;
  static constexpr std::array<std::pair<std::string_view, Kind>, 6> kFixed = {{
      {"ready_agent", Kind::ReadyAgent},
      {"live_agent", Kind::LiveAgent},
      {"psyche", Kind::Psyche},
      {"worker", Kind::Worker},
      {"kiv_node", Kind::Node},
      {"presence_channel", Kind::PresenceChannel},
  }};
  for (const auto& [w, kind] : kFixed) {
    if (word == w) return {kind, {}};
  }
  constexpr std::string_view kShellPrefix = "shell:";
  if (word.starts_with(kShellPrefix)) return {Kind::Shell, std::string(word.substr(kShellPrefix.size()))};
  return {Kind::Other, std::string(word)};
}

bool is_gateway_type(const EndpointType& t) {
  return t.kind == EndpointType::Kind::Other && t.name == "gateway";
}

std::string_view message_event_type(bool user, const std::optional<EndpointType>& sender_type) {
  return user && (!sender_type || is_gateway_type(*sender_type)) ? "user-msg" : "msg";
}

}  // namespace kiv::event
