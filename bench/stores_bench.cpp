// The subnet store and the roster against the plain JSON reader, measured in
// one run.
//
// Admission asks, for every remote sender, in which of this node's subnets
// the roster lists it as a live member: one load of each document and a
// lookup. The fixture is a 10-subnet store and a 500-row roster (50 nodes in
// each subnet, each row with an address object, and 20 tombstones). Each
// store's load (read, check, parse into its records) is set against reading
// the same file into a string and parsing it with nlohmann::json; then the
// whole question (both loads and the lookup of one node) against the same
// question answered from the two parsed nlohmann documents. The ratios are
// printed at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ratio.hpp"
#include "store/node/roster.hpp"
#include "store/node/subnet.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSubnets = 10;
constexpr int kNodesPerSubnet = 50;
constexpr int kTombstones = 20;

constexpr const char* kSubnetLoad = "SubnetStoreLoad";
constexpr const char* kSubnetPlain = "SubnetPlainJsonParse";
constexpr const char* kRosterLoad = "RosterLoad";
constexpr const char* kRosterPlain = "RosterPlainJsonParse";
constexpr const char* kLiveStores = "LiveSubnetsFromTheStores";
constexpr const char* kLivePlain = "LiveSubnetsFromPlainJson";

std::string node_key(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i + 1);
  return buf;
}

// The two documents, written once by the stores themselves.
struct Fixture {
  fs::path dir;
  fs::path subnets;
  fs::path roster;
  std::string probe = node_key(kNodesPerSubnet / 2);  // a member of every subnet, tombstoned in some

  Fixture() {
    dir = fs::temp_directory_path() / ("kiv-stores-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    subnets = dir / "subnet.json";
    roster = dir / "roster.json";
    kiv::subnet::SubnetStore s;
    for (int i = 0; i < kSubnets; ++i) {
      auto made = kiv::subnet::create_subnet(s, "subnet-" + std::to_string(i), kiv::subnet::Mode::Open);
      if (!made) std::abort();
    }
    kiv::roster::RosterStore r;
    for (int i = 0; i < kSubnets; ++i) {
      const std::string name = "subnet-" + std::to_string(i);
      for (int n = 0; n < kNodesPerSubnet; ++n) {
        nlohmann::ordered_json address = {{"host", "10.0." + std::to_string(i) + "." + std::to_string(n)},
                                          {"port", 7400 + n},
                                          {"relay", false}};
        kiv::roster::upsert_member(r, name, node_key(n), "node-" + std::to_string(n), "machine-" + std::to_string(n),
                                   address, "1797000000", static_cast<std::uint64_t>(n + 1));
      }
    }
    for (int t = 0; t < kTombstones; ++t)
      kiv::roster::add_tombstone(r, "subnet-" + std::to_string(t % kSubnets), node_key(t * 2 + t / kSubnets),
                                 "1797000001");
    if (!kiv::subnet::save_subnet_store_to(s, subnets) || !kiv::roster::save_roster_to(r, roster)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

nlohmann::json plain_parse(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text);
}

const nlohmann::json& list_of(const nlohmann::json& doc, const char* key) {
  static const nlohmann::json kNone = nlohmann::json::array();
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : kNone;
}

bool text_is(const nlohmann::json& obj, const char* key, const std::string& want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

void SubnetStoreLoad(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto s = kiv::subnet::load_subnet_store_from(f.subnets);
    if (s.subnets.size() != kSubnets) state.SkipWithError("load");
    benchmark::DoNotOptimize(s);
  }
}

void SubnetPlainJsonParse(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto doc = plain_parse(f.subnets);
    if (list_of(doc, "subnets").size() != kSubnets) state.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
}

void RosterLoad(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = kiv::roster::load_roster_from(f.roster);
    if (r.members.size() != kSubnets * kNodesPerSubnet) state.SkipWithError("load");
    benchmark::DoNotOptimize(r);
  }
}

void RosterPlainJsonParse(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto doc = plain_parse(f.roster);
    if (list_of(doc, "members").size() != kSubnets * kNodesPerSubnet) state.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
}

// Admission's question as the node context asks it.
void LiveSubnetsFromTheStores(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto roster = kiv::roster::load_roster_from(f.roster);
    const auto subnets = kiv::subnet::load_subnet_store_from(f.subnets);
    std::vector<std::string> out;
    for (const auto& record : kiv::subnet::subnet_records_iter(subnets))
      if (kiv::roster::is_live_member(roster, record.name, f.probe)) out.push_back(record.name);
    found = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (found == 0 || found == kSubnets) state.SkipWithError("lookup");
}

void LiveSubnetsFromPlainJson(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto roster = plain_parse(f.roster);
    const auto subnets = plain_parse(f.subnets);
    auto listed = [&](const char* list, const std::string& subnet) {
      for (const auto& row : list_of(roster, list))
        if (text_is(row, "pubkey_hex", f.probe) && text_is(row, "subnet", subnet)) return true;
      return false;
    };
    std::vector<std::string> out;
    for (const auto& record : list_of(subnets, "subnets")) {
      auto it = record.find("name");
      if (it == record.end() || !it->is_string()) continue;
      const auto& name = it->get_ref<const std::string&>();
      if (listed("members", name) && !listed("tombstones", name)) out.push_back(name);
    }
    found = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (found == 0 || found == kSubnets) state.SkipWithError("lookup");
}

BENCHMARK(SubnetStoreLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SubnetPlainJsonParse)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RosterLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RosterPlainJsonParse)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LiveSubnetsFromTheStores)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LiveSubnetsFromPlainJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kiv::bench::run_benchmarks(argc, argv, [](const kiv::bench::RatioReporter& r) {
    const std::string rt = "/real_time";
    r.print_ratio("subnet store load (10 subnets) is %.2fx reading and parsing it with nlohmann::json\n",
                  kSubnetLoad + rt, kSubnetPlain + rt);
    r.print_ratio("roster load (500 rows) is %.2fx reading and parsing it with nlohmann::json\n", kRosterLoad + rt,
                  kRosterPlain + rt);
    r.print_ratio("live subnets of a node from the stores are %.2fx the same from nlohmann::json\n",
                  kLiveStores + rt, kLivePlain + rt);
  });
}
