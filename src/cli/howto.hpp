// The how-to topics: short operating guides written for agents, in the help
// markup (rendered by helpfmt), kept in one built-in table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

struct HowToTopic {
  std::string_view topic;
  std::string_view summary;
  std::string_view body;  // the guide, ending with a line break
};

// The topics in table order.
const std::vector<HowToTopic>& how_to_topics();
// Per topic: two blanks, the name padded to the longest, two blanks, the summary, a line break.
std::string how_to_topic_list();
// The topic names in table order.
std::vector<std::string_view> how_to_topic_names();
// The topic named exactly `name` (case-sensitive), or none.
std::optional<HowToTopic> find_how_to_topic(std::string_view name);

}  // namespace kiv::cli
