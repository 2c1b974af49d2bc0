#include "cli/precheck.hpp"

#include <algorithm>
#include <array>

#include "cli/argparse/text.hpp"

namespace kiv::cli {

namespace {

constexpr std::array<std::string_view, 6> kKnockActions = {"send", "list", "approve", "deny", "new-code", "redeem"};
// Knock options whose next word is their value, not a flag.
constexpr std::array<std::string_view, 4> kKnockValueOptions = {"--surfaces", "--for", "--subnet", "--monic"};

constexpr std::string_view kEndpointRunRetired =
    "ENDPOINT_RUN_RETIRED: `kiv endpoint run` has been retired. Name the step you mean:\n"
    "  kiv endpoint create <new-id>    mint a NEW endpoint and bring its first session up\n"
    "  kiv endpoint start <id>         a NEW session on an endpoint that already exists\n"
    "  kiv endpoint resume <id>        its latest session back\n"
    "  kiv endpoint auto-start <id>    replay it at every daemon start (was --save)\n"
    "  kiv go <id>                     take me to it, whatever state it is in\n"
    "A generated `kiv-<id>` launcher still baking the old spelling is stale: regenerate it from the picker "
    "(run `kiv`, select the endpoint, press `s`).";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

}  // namespace

bool is_positional_word(std::string_view word) { return !word.starts_with('-'); }
bool is_not_end_of_options(std::string_view word) { return word != "--"; }
bool is_knock_word(std::string_view word) { return word == "knock"; }
bool is_knock_action_word(std::string_view word) { return one_of(kKnockActions, word); }

std::optional<std::string> prescan_argv_flags(const std::vector<std::string>& args) {
  auto knock = std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                            [](const std::string& a) { return is_knock_word(a); });
  if (knock == args.end()) return std::nullopt;
  auto rest = knock + 1;
  std::string_view action = rest != args.end() && is_knock_action_word(*rest) ? std::string_view(*rest) : "";
  bool skip = false;
  for (auto it = rest; it != args.end(); ++it) {
    if (skip) {
      skip = false;
      continue;
    }
    std::string_view a = *it;
    if (one_of(kKnockValueOptions, a)) {
      skip = true;
    } else if (!is_not_end_of_options(a)) {
      return std::nullopt;
    } else if (a == "--mutual" || a == "--one-way") {
      std::string command = action.empty() ? "kiv knock" : "kiv knock " + std::string(action);
      std::string hint = action == "approve" || action == "new-code"
                             ? "an approval and a mint declare no directionality at all — accepting is your own "
                               "side's act. To reach them back, knock back: `kiv knock <them> --send-receive`"
                         : a == "--mutual" ? "say --send-receive"
                                           : "say --send-only";
      return "KNOCK_FLAG_RETIRED: `" + command + "` no longer takes " + std::string(a) +
             " (retired 2026-08-04, releases#144) — " + hint + ". Nothing was done";
    }
  }
  return std::nullopt;
}

std::optional<std::string> reject_retired_verbs(const std::vector<std::string>& args) {
  std::vector<std::string_view> words;
  for (std::size_t i = 1; i < args.size() && is_not_end_of_options(args[i]); ++i) {
    if (is_positional_word(args[i])) words.push_back(args[i]);
  }
  if (words.size() >= 2 && words[0] == "endpoint" && words[1] == "run") return std::string(kEndpointRunRetired);
  return std::nullopt;
}

std::size_t text_width(std::string_view text) { return argparse::char_count(text); }

std::string help_listing_lines(const std::vector<ListingRow>& rows, std::size_t width) {
  std::string out;
  for (const auto& [name, description] : rows) {
    out += "  ";
    out += name;
    out.append(width > name.size() ? width - name.size() : 0, ' ');
    out += "  ";
    out += description;
    out += '\n';
  }
  return out;
}

}  // namespace kiv::cli
