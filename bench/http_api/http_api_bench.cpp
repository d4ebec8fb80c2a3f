// What one request body can cost the server loop: the bounded JSON reading of the control API on
// the worst bodies that fit in its 16 KiB limit, against the plain member-ordered parse that it
// replaces. Run: build/<dir>/bench/http_api/http_api_bench
//
// Bodies: a well-formed command; 16 KiB of objects with the most members allowed (the member-ordered
// document costs n*n per object); 16 KiB of nesting (refused by the first pass); one object of
// ~1700 members (refused by the first pass, and what the unbounded parse takes for it).
#include <benchmark/benchmark.h>

#include "server/http_json.h"

#include <string>

namespace {

std::string crowded_objects() {
  std::string s = "[";
  while (s.size() < 16000) {
    std::string o = "{";
    for (int i = 0; i < 256 && s.size() + o.size() < 16300; ++i) o += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    s += (s.size() > 1 ? "," : "") + o + "}";
  }
  return s + "]";
}

std::string one_crowded_object() {
  std::string s = "{";
  for (int i = 0; s.size() < 16 * 1024 - 16; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

const std::string kCommand = R"({"delay_ms": 5000})";
const std::string kDeep = "{\"delay_ms\":" + std::string(8000, '[') + std::string(8000, ']') + "}";

void bounded(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(velmora::http::parse_bounded(body));
    } catch (const velmora::http::JsonLimitError&) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void unbounded(benchmark::State& state, const std::string& body) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK_CAPTURE(bounded, command, kCommand);
BENCHMARK_CAPTURE(unbounded, command, kCommand);
BENCHMARK_CAPTURE(bounded, crowded_objects_16k, crowded_objects());
BENCHMARK_CAPTURE(unbounded, crowded_objects_16k, crowded_objects());
BENCHMARK_CAPTURE(bounded, one_object_16k, one_crowded_object());
BENCHMARK_CAPTURE(unbounded, one_object_16k, one_crowded_object());
BENCHMARK_CAPTURE(bounded, nesting_16k, kDeep);

}  // namespace

BENCHMARK_MAIN();
