#include "store/project/projinval.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/fileio.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/project/projindex.hpp"

namespace kiv::projinval {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQueueDir = "invalidations";
std::atomic<std::uint64_t> g_seq{0};  // notices written by this process

std::uint64_t now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::string scope_json(const InvalScope& scope) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (scope.kind == InvalScope::Kind::Global) {
    j["scope"] = "global";
  } else {
    j["scope"] = "endpoint";
    j["id"] = scope.id;
    if (scope.cwd) j["cwd"] = *scope.cwd;
  }
  return json::write_compact(j);
}

std::optional<InvalScope> parse_scope(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const json::Value* tag = doc->find("scope");
  const auto* word = tag != nullptr ? tag->get<std::string>() : nullptr;
  if (word == nullptr) return std::nullopt;
  if (*word == "global") return InvalScope::global();
  if (*word != "endpoint") return std::nullopt;
  const json::Value* id = doc->find("id");
  if (id == nullptr || !id->is<std::string>()) return std::nullopt;
  std::optional<std::string> cwd;
  if (const json::Value* c = doc->find("cwd"); c != nullptr && !c->is<std::nullptr_t>()) {
    if (!c->is<std::string>()) return std::nullopt;
    cwd = *c->get<std::string>();
  }
  return InvalScope::endpoint(*id->get<std::string>(), std::move(cwd));
}

fs::path invalidations_path() { return projindex::index_dir() / kQueueDir; }

fs::path invalidations_path_in(const fs::path& home) { return home / "index" / kQueueDir; }

void enqueue_invalidation(const InvalScope& scope) { (void)enqueue_invalidation_in(invalidations_path(), scope); }

std::expected<void, ioerr::Error> enqueue_invalidation_in(const fs::path& queue, const InvalScope& scope) {
  if (auto d = docfile::ensure_dir(queue); !d) return d;
  const std::string name = std::to_string(now_ns()) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_seq.fetch_add(1)) + ".json";
  // Filled beside the queue, then moved in whole.
  const fs::path staged = queue.parent_path() / ("." + name + ".tmp");
  if (auto w = fileio::write_file(staged, scope_json(scope)); !w) return std::unexpected(ioerr::from_os(w.error()));
  std::error_code ec;
  fs::rename(staged, queue / name, ec);
  if (ec) {
    (void)fileio::remove_file(staged);
    return std::unexpected(ioerr::make(ioerr::Kind::Os, "rename " + staged.string() + ": " + ec.message()));
  }
  return {};
}

bool has_pending_invalidations(const fs::path& queue) {
  std::error_code ec;
  fs::directory_iterator it(queue, ec);
  return !ec && it != fs::directory_iterator();
}

std::vector<InvalScope> drain_invalidations(const fs::path& queue) {
  std::vector<InvalScope> out;
  std::error_code ec;
  fs::directory_iterator it(queue, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (auto text = docfile::read_text(p)) {
      if (auto scope = parse_scope(*text)) out.push_back(std::move(*scope));
    }
    (void)fileio::remove_file(p);
  }
  return out;
}

InvalBatch fold_invalidations(const std::vector<InvalScope>& scopes) {
  InvalBatch batch;
  for (const auto& s : scopes) {
    if (s.kind == InvalScope::Kind::Global) {
      batch.global = true;
      continue;
    }
    batch.ids.insert(s.id);
    if (s.cwd) batch.cwds.insert(*s.cwd);
  }
  return batch;
}

}  // namespace kiv::projinval
