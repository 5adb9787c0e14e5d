// The reply escaper on three kinds of input, beside a plain append of the same bytes (the
// ratio to that copy is what the results report).
#include <benchmark/benchmark.h>

#include <string>

#include "inputs.hpp"
#include "json/encoder.hpp"

namespace {

constexpr size_t kSize = 32 * 1024;  // one pipe read of the service

template <std::string (*Make)(size_t)>
void BM_append_escaped(benchmark::State& state) {
  const std::string in = Make(size_t(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    kivosh::json::append_escaped(out, in);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
  state.counters["out_per_in"] = double(out.size()) / double(in.size());
}

// The baseline: the same bytes appended unchanged.
template <std::string (*Make)(size_t)>
void BM_append_copy(benchmark::State& state) {
  const std::string in = Make(size_t(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(in);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

}  // namespace

BENCHMARK(BM_append_escaped<kivosh_bench::ascii_text>)->Name("escape/ascii")->Arg(kSize);
BENCHMARK(BM_append_escaped<kivosh_bench::html_text>)->Name("escape/html")->Arg(kSize);
BENCHMARK(BM_append_escaped<kivosh_bench::escape_heavy>)->Name("escape/escape_heavy")->Arg(kSize);
BENCHMARK(BM_append_escaped<kivosh_bench::invalid_utf8>)->Name("escape/invalid_utf8")->Arg(kSize);
BENCHMARK(BM_append_copy<kivosh_bench::ascii_text>)->Name("copy/ascii")->Arg(kSize);
