#include "cli/helpfmt.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/out.hpp"
#include "cli/argparse/text.hpp"

namespace kiv::helpfmt {

namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kBoldOff = "\x1b[22m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kColorOff = "\x1b[39m";
constexpr int kMaxHeadingLevel = 6;

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !argparse::valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

bool decide_for(int fd) {
  return decide_color({std::getenv("NO_COLOR") != nullptr, env_text("CLICOLOR"), env_text("CLICOLOR_FORCE"),
                       ::isatty(fd) == 1});
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The position of the closing `marker` for a construct whose content starts
// at `from`, or npos when the construct does not apply: the first occurrence
// is the closing one, and every line break before it must be followed by a
// blank (and must not stand right before the marker).
std::size_t closing(std::string_view t, std::size_t from, std::string_view marker, bool non_empty) {
  auto close = t.find(marker, from);
  if (close == std::string_view::npos || (non_empty && close == from)) return std::string_view::npos;
  for (auto nl = t.find('\n', from); nl < close; nl = t.find('\n', nl + 1)) {
    if (nl + 1 == close || !is_blank(t[nl + 1])) return std::string_view::npos;
  }
  return close;
}

std::size_t char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 1;
}

void render(std::string_view t, bool color, std::string& out) {
  const std::size_t start = out.size();
  auto wrap = [&](std::string_view on, std::string_view inner, std::string_view off, bool markup) {
    if (color) out += on;
    if (markup) {
      render(inner, color, out);
    } else {
      out += inner;
    }
    if (color) out += off;
  };
  for (std::size_t i = 0; i < t.size();) {
    char c = t[i];
    if (c == '\x1b') {
      out += c;
      ++i;
      if (i < t.size() && t[i] == '[') {
        std::size_t end = i + 1;
        while (end < t.size() && !((t[end] >= 'A' && t[end] <= 'Z') || (t[end] >= 'a' && t[end] <= 'z'))) ++end;
        end = std::min(end + 1, t.size());
        out += t.substr(i, end - i);
        i = end;
      }
      continue;
    }
    if (c == '#' && (out.size() == start || out.back() == '\n')) {
      std::size_t k = 0;
      while (i + k < t.size() && t[i + k] == '#') ++k;
      if (k <= kMaxHeadingLevel && i + k < t.size() && is_blank(t[i + k])) {
        std::size_t text = i + k;
        while (text < t.size() && is_blank(t[text])) ++text;
        std::size_t end = std::min(t.find('\n', text), t.size());
        wrap(kBold, t.substr(text, end - text), kBoldOff, true);
        i = end;
        continue;
      }
    }
    if (t.substr(i).starts_with("**")) {
      if (auto close = closing(t, i + 2, "**", true); close != std::string_view::npos) {
        wrap(kBold, t.substr(i + 2, close - i - 2), kBoldOff, true);
        i = close + 2;
        continue;
      }
    } else if (c == '`') {
      if (auto close = closing(t, i + 1, "`", true); close != std::string_view::npos) {
        wrap(kCyan, t.substr(i + 1, close - i - 1), kColorOff, false);
        i = close + 1;
        continue;
      }
    } else if (c == '[') {
      auto close = closing(t, i + 1, "]", false);
      if (close != std::string_view::npos && close + 1 < t.size() && t[close + 1] == '(') {
        if (auto end = closing(t, close + 2, ")", false); end != std::string_view::npos) {
          out += t.substr(i + 1, close - i - 1);
          i = end + 1;
          continue;
        }
      }
    }
    std::size_t len = std::min(char_len(static_cast<unsigned char>(c)), t.size() - i);
    out += t.substr(i, len);
    i += len;
  }
}

}  // namespace

bool decide_color(const ColorInputs& in) {
  if (in.clicolor_force && !in.clicolor_force->empty() && *in.clicolor_force != "0") return true;
  if (in.no_color) return false;
  if (in.clicolor && *in.clicolor == "0") return false;
  return in.terminal;
}

bool choose_color() { return decide_for(STDERR_FILENO); }
bool choose_color_stdout() { return decide_for(STDOUT_FILENO); }

std::string render_help_text(std::string_view text, bool color) {
  std::string out;
  out.reserve(text.size());
  render(text, color, out);
  return out;
}

int render_parse_outcome(const argparse::ParseError& outcome) {
  switch (outcome.outcome) {
    case argparse::Outcome::Help:
    case argparse::Outcome::HelpOnMissing:
      out::print(render_help_text(outcome.text.plain(), choose_color_stdout()));
      break;
    case argparse::Outcome::Version:
      out::print(outcome.text.plain());
      break;
    case argparse::Outcome::Usage:
      out::eprint(outcome.text.text(choose_color()));
      break;
  }
  return outcome.exit_code();
}

}  // namespace kiv::helpfmt
