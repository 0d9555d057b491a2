// Frame reassembly throughput: a stream of VGA frames (640 x 480, 4 bytes
// per pixel, one chunk each) fed in USB-sized pieces of 153600 bytes, every
// frame fetched as soon as it is ready. The peer in the same run does the
// same copies without parsing: each piece into a per-frame heap block, each
// finished block out, the frame layout known in advance.
// Rates use CPU time, steadier than wall time on a shared machine; the p95
// rows are meaningful for the time columns. On a busy machine run with
//   bench_stream --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/vz_stream.h"
#include "vga_stream.h"

namespace {

using vzb::FRAME;
using vzb::FRAMES;
using vzb::PIECE;

const std::vector<uint8_t> &input(bool cksum)
{
    static const std::vector<uint8_t> plain = vzb::make_vga_stream(false),
                                      summed = vzb::make_vga_stream(true);
    return cksum ? summed : plain;
}

double p95(const std::vector<double> &v)
{
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, (size_t)(0.95 * (double)s.size()))];
}

void BM_stream_reassemble(benchmark::State &state)
{
    vzb::run_reassembly(state, input(state.range(0) != 0));
}

// The peer: the same copies in and out, no parsing.
void BM_plain_copy_loop(benchmark::State &state)
{
    const std::vector<uint8_t> &in = input(false);
    const size_t rec = sizeof(vz_stream_hdr_t) + FRAME;
    std::vector<uint8_t> out(FRAME);
    int64_t frames = 0;
    for (auto _ : state) {
        uint8_t *block = nullptr;
        size_t filled = 0;
        for (size_t at = 0; at < in.size(); at += PIECE) {
            size_t end = std::min(at + PIECE, in.size());
            for (size_t pos = at; pos < end;) {
                size_t in_rec = pos % rec;
                if (in_rec < sizeof(vz_stream_hdr_t)) { // header bytes: skipped
                    pos = std::min(end, pos + sizeof(vz_stream_hdr_t) - in_rec);
                    continue;
                }
                if (!block) {
                    block = static_cast<uint8_t *>(std::malloc(FRAME));
                    filled = 0;
                }
                size_t k = std::min(end - pos, (size_t)FRAME - filled);
                std::memcpy(block + filled, in.data() + pos, k);
                filled += k;
                pos += k;
                if (filled == FRAME) {
                    std::memcpy(out.data(), block, FRAME);
                    std::free(block);
                    block = nullptr;
                    frames++;
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
    state.counters["frames/s"] =
        benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_plain_copy_loop)->Repetitions(9)->ComputeStatistics("p95", p95);
BENCHMARK(BM_stream_reassemble)
    ->ArgName("cksum")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(9)
    ->ComputeStatistics("p95", p95);
