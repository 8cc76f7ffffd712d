// calcexpr_long on the shapes of text the pattern engine hands it after
// writing variables in as 0x%X: a short sum, a masked compare, a jump target
// with shifts, and a long flat chain. The engine evaluates an expression at
// every trial of a pattern that has one, so this is on the range-cleaning path.
#include <benchmark/benchmark.h>

#include <string>

#include "host/kernel.h"

namespace {

void Evaluate(benchmark::State& state, const std::string& text) {
  char errbuf[4096];
  sval_t value = 0;
  for (auto _ : state) {
    bool ok = calcexpr_long(BADADDR, text.c_str(), &value, errbuf, sizeof errbuf);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

std::string Chain(int terms) {
  std::string text = "0x1";
  for (int i = 1; i < terms; ++i) text += "+0x1";
  return text;
}

BENCHMARK_CAPTURE(Evaluate, sum, std::string("0x5+1"));
BENCHMARK_CAPTURE(Evaluate, compare, std::string("(0x401005-0x401000)&0xFF==5"));
BENCHMARK_CAPTURE(Evaluate, jump, std::string("0x401000+((0x12345678>>8)&0xFF)<<2"));
BENCHMARK_CAPTURE(Evaluate, error, std::string("0x10shl4"));
BENCHMARK_CAPTURE(Evaluate, chain_1000, Chain(1000));

}  // namespace
