// Event blocks: how everything typed into an agent's input is framed.
//
// A block is one line, `<EVENT type="T" name="v" ...>BODY</EVENT>`: attribute
// values escape & < > " and line breaks (as "&#10;"), the body escapes the same
// entities and writes line breaks as "<br>". Carriage returns become line
// feeds. Attributes keep their order and may repeat (lookups take the first).
// Also here: the standard message blocks, the removal of sidecar attributes,
// and the endpoint type words. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::event {

struct Attribute {
  std::string name;
  std::string value;
  bool operator==(const Attribute&) const = default;
};

struct ParsedEvent {
  std::optional<std::string> kind;    // the first "type" attribute's value
  std::vector<Attribute> attributes;  // all of them in text order, "type" included
  std::string body;                   // unescaped
  bool operator==(const ParsedEvent&) const = default;
};

// The two attributes that carry data for the system beside a message.
inline constexpr std::string_view kMnemonicsJsonAttr = "mnemonics-json";
inline constexpr std::string_view kTrustWarningAttr = "trust-warning";

std::string escape_attr_value(std::string_view v);
std::string escape_body(std::string_view body);
std::string unescape_attr_value(std::string_view v);
std::string unescape_body(std::string_view body);

// Names are written as given, neither escaped nor checked.
std::string render_event(std::string_view type, std::span<const Attribute> attrs, std::string_view body);

// The block in `text` (surrounding white space allowed), or nullopt when it
// is not one. "<EVENT-" (a chunked part) is never an event.
std::optional<ParsedEvent> parse_event(std::string_view text);

// The value of the first attribute named `name`. The view borrows from `ev`.
std::optional<std::string_view> event_attr(const ParsedEvent& ev, std::string_view name);
// The value of "from".
std::optional<std::string_view> event_sender(const ParsedEvent& ev);

// A "msg" block: "from" = sender, then `extra` in order.
std::string render_msg_event(std::string_view sender, std::span<const Attribute> extra,
                             std::string_view body);
// A "user-msg" block whose only attribute is "from".
std::string render_user_msg_event(std::string_view sender, std::string_view body);

// True when `text` begins with "<EVENT " and ends with "</EVENT>" (untrimmed).
bool is_event_block(std::string_view text);
bool is_reply_or_notify(std::string_view type);

// The block rebuilt without its sidecar attributes (and without attributes
// whose names are not ASCII letters, digits, '-' and '_'); nullopt when the
// text is no block or has no sidecar attribute to strip.
std::optional<std::string> strip_sidecar_attributes(std::string_view text);

// An endpoint's type, read from its type word.
struct EndpointType {
  enum class Kind { ReadyAgent, LiveAgent, Psyche, Worker, Node, PresenceChannel, Shell, Other };
  Kind kind = Kind::Other;
  // Shell: the adapter name after "shell:" (possibly empty); Other: the word.
  std::string name;
  bool operator==(const EndpointType&) const = default;
};

// Exact, case-sensitive; never fails (unknown words are Other).
EndpointType parse_endpoint_type(std::string_view word);
// True for the Other word "gateway".
bool is_gateway_type(const EndpointType& t);

// "user-msg" when `user` is set and the sender's type is absent or "gateway";
// "msg" otherwise.
std::string_view message_event_type(bool user, const std::optional<EndpointType>& sender_type);

}  // namespace kiv::event
