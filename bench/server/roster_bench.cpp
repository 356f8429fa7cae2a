// What other instances' rosters cost the I/O thread: RemoteMembers::Replace for one instance's
// members of one room, after a NATS blip (every member confirmed, nothing changed) and with a
// few members changed. Arguments: members of the room.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "server/cluster/roster.hpp"

namespace {

using server::cluster::RemoteMembers;

std::vector<std::pair<std::string, bool>> roster(int n, int from = 0) {
  std::vector<std::pair<std::string, bool>> members;
  for (int i = from; i < from + n; ++i) members.emplace_back("member" + std::to_string(i), false);
  return members;
}

void replace(benchmark::State& state, int changed) {
  const int n = static_cast<int>(state.range(0));
  const auto t0 = RemoteMembers::Clock::now();
  RemoteMembers r;
  const auto before = roster(n);
  // Another instance's members share the room.
  for (const auto& [alias, quiet] : roster(n / 4, 10 * n)) r.Join("dev", "c", alias, quiet, t0);
  r.Replace("dev", "b", before, t0);
  const auto after = roster(n, changed);  // `changed` gone, as many new
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.Replace("dev", "b", flip ? before : after, t0));
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ReplaceUnchanged(benchmark::State& state) {
  replace(state, 0);
}
void BM_ReplaceTenChanged(benchmark::State& state) {
  replace(state, 10);
}

BENCHMARK(BM_ReplaceUnchanged)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceTenChanged)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
