#include "proto/shortform.hpp"

#include <algorithm>
#include <optional>

#include "base/utf8.hpp"

namespace kiv::shortform {

namespace {

constexpr std::size_t kMinFenceTicks = 3;

std::size_t count_ticks(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < s.size() && s[pos + n] == '`') ++n;
  return n;
}

bool in_any(const std::vector<Range>& ranges, std::size_t pos) {
  return std::ranges::any_of(ranges, [pos](const Range& r) { return r.start <= pos && pos < r.end; });
}

std::vector<Range> fenced_ranges(std::string_view text) {
  std::vector<Range> out;
  std::size_t fence_start = 0;
  std::size_t fence_ticks = 0;  // 0 while no fence is open
  for (std::size_t line = 0; line < text.size();) {
    const auto nl = text.find('\n', line);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::size_t ticks = count_ticks(utf8::trim_start(text.substr(line, next - line)), 0);
    if (fence_ticks == 0) {
      if (ticks >= kMinFenceTicks) {
        fence_start = line;
        fence_ticks = ticks;
      }
    } else if (ticks >= fence_ticks) {
      out.push_back({fence_start, next});
      fence_ticks = 0;
    }
    line = next;
  }
  if (fence_ticks != 0) out.push_back({fence_start, text.size()});
  return out;
}

std::vector<Range> inline_ranges(std::string_view text, const std::vector<Range>& fenced) {
  std::vector<Range> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '`' || in_any(fenced, i)) {
      ++i;
      continue;
    }
    const std::size_t n = count_ticks(text, i);
    std::optional<std::size_t> close;
    for (std::size_t j = i + n; j < text.size() && text[j] != '\n';) {
      if (text[j] != '`') {
        ++j;
        continue;
      }
      const std::size_t m = count_ticks(text, j);
      if (m == n) {
        close = j;
        break;
      }
      j += m;
    }
    if (close) {
      out.push_back({i, *close + n});
      i = *close + n;
    } else {
      i += n;
    }
  }
  return out;
}

// The next occurrence of `marker` at or after `from` whose first byte is not
// in code.
std::optional<std::size_t> find_outside(std::string_view text, std::string_view marker, std::size_t from,
                                        const std::vector<Range>& code) {
  for (auto pos = text.find(marker, from); pos != std::string_view::npos;
       pos = text.find(marker, pos + marker.size())) {
    if (!in_any(code, pos)) return pos;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Range> protected_ranges(std::string_view text) {
  std::vector<Range> out = fenced_ranges(text);
  const std::vector<Range> inl = inline_ranges(text, out);
  out.insert(out.end(), inl.begin(), inl.end());
  std::ranges::sort(out);
  return out;
}

std::vector<DispatchTag> parse_dispatch_tags(std::string_view text) {
  constexpr std::string_view kOpen = "@<";
  constexpr std::string_view kClose = "@>";
  const std::vector<Range> code = protected_ranges(text);
  std::vector<DispatchTag> out;
  for (std::size_t from = 0;;) {
    const auto open = find_outside(text, kOpen, from, code);
    if (!open) break;
    const auto close = find_outside(text, kClose, *open + kOpen.size(), code);
    if (!close) break;  // an unclosed tag ends the parse
    from = *close + kClose.size();

    const std::string_view inside = text.substr(*open + kOpen.size(), *close - *open - kOpen.size());
    const auto sp = inside.find(' ');
    const std::string_view list = inside.substr(0, sp);
    const std::string_view message =
        sp == std::string_view::npos ? std::string_view{} : inside.substr(sp + 1);

    DispatchTag tag;
    for (std::size_t start = 0; start <= list.size();) {
      const auto comma = std::min(list.find(',', start), list.size());
      const std::string_view t = utf8::trim(list.substr(start, comma - start));
      if (!t.empty()) tag.targets.emplace_back(t);
      start = comma + 1;
    }
    if (tag.targets.empty() || utf8::is_blank(message)) continue;
    tag.text = std::string(message);
    out.push_back(std::move(tag));
  }
  return out;
}

std::vector<SealSpan> parse_seal_spans(std::string_view text) {
  constexpr std::string_view kMarker = ";;";
  const std::vector<Range> code = protected_ranges(text);
  std::vector<std::size_t> marks;
  for (auto pos = find_outside(text, kMarker, 0, code); pos;
       pos = find_outside(text, kMarker, *pos + kMarker.size(), code)) {
    marks.push_back(*pos);
  }

  std::vector<SealSpan> out;
  const auto keep = [&](std::size_t start, std::size_t end, bool runs_to_end) {
    const std::string_view t = text.substr(start, end - start);
    if (!utf8::is_blank(t)) out.push_back({std::string(t), runs_to_end});
  };
  std::size_t i = 0;
  for (; i + 1 < marks.size(); i += 2) keep(marks[i] + kMarker.size(), marks[i + 1], false);
  if (i < marks.size()) keep(marks[i] + kMarker.size(), text.size(), true);
  return out;
}

}  // namespace kiv::shortform
