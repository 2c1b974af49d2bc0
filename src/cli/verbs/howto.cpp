#include "cli/verbs/howto.hpp"

#include <string>

#include "base/out.hpp"
#include "cli/helpfmt.hpp"
#include "cli/howto.hpp"
#include "cli/views/messaging.hpp"
#include "cli/views/print.hpp"

namespace kiv::cli {

namespace {

constexpr std::string_view kListHeader = "Topics (`kiv how-to <topic>`):\n";

int print_rendered(std::string_view text) {
  out::print(helpfmt::render_help_text(text, helpfmt::choose_color_stdout()));
  out::flush();
  return 0;
}

}  // namespace

int cmd_how_to(std::optional<std::string_view> topic, bool json) {
  if (topic) {
    auto found = find_how_to_topic(*topic);
    if (!found) {
      std::string text = "NO_SUCH_TOPIC:" + std::string(*topic) + " — topics:\n" + how_to_topic_list();
      out::eprintln(helpfmt::render_help_text(text, helpfmt::choose_color()));
      return kUnknownTopicExitCode;
    }
    if (json)
      return print_json(HowToJson{.topic = std::string(found->topic), .topics = {}, .body = std::string(found->body)});
    return print_rendered(found->body);
  }
  std::string list = std::string(kListHeader) + how_to_topic_list();
  if (json) {
    HowToJson doc{.topic = std::nullopt, .topics = {}, .body = list};
    for (auto name : how_to_topic_names()) doc.topics.emplace_back(name);
    return print_json(doc);
  }
  return print_rendered(list);
}

int how_to_entry(const Invocation& inv) { return cmd_how_to(inv.here.text("topic"), inv.json); }

}  // namespace kiv::cli
