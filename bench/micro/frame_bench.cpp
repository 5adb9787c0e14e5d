// Framing one output event of a 32 KiB chunk (a full pipe read), beside the escaper alone on
// the same chunk: the difference is the cost of the frame around the payload.
#include <benchmark/benchmark.h>

#include <string>

#include "exec/sse_writer.hpp"
#include "inputs.hpp"
#include "json/encoder.hpp"

namespace {

constexpr size_t kChunk = 32 * 1024;

template <std::string (*Make)(size_t)>
void BM_output_frame(benchmark::State& state) {
  const std::string chunk = Make(kChunk);
  std::string out;
  for (auto _ : state) {
    // A fresh frame per event, as the writer builds it.
    std::string frame;
    kivosh::sseWriter::output_frame(frame, "stdout", chunk);
    benchmark::DoNotOptimize(frame.data());
    out.swap(frame);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(chunk.size()));
  state.counters["frame_bytes"] = double(out.size());
}

// The frame built into a reused buffer: what a writer that kept its buffer would pay.
template <std::string (*Make)(size_t)>
void BM_output_frame_reused(benchmark::State& state) {
  const std::string chunk = Make(kChunk);
  std::string out;
  for (auto _ : state) {
    out.clear();
    kivosh::sseWriter::output_frame(out, "stdout", chunk);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(chunk.size()));
}

}  // namespace

BENCHMARK(BM_output_frame<kivosh_bench::ascii_text>)->Name("frame/ascii_32k");
BENCHMARK(BM_output_frame<kivosh_bench::html_text>)->Name("frame/html_32k");
BENCHMARK(BM_output_frame<kivosh_bench::escape_heavy>)->Name("frame/escape_heavy_32k");
BENCHMARK(BM_output_frame_reused<kivosh_bench::ascii_text>)->Name("frame_reused/ascii_32k");
