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

namespace {

const uint32_t FRAME = 640 * 480 * 4;
const size_t PIECE = 153600;
const int FRAMES = 8;

struct Input {
    std::vector<uint8_t> bytes;
    explicit Input(bool cksum)
    {
        vz_ostream_t *os = vz_ostream_create();
        uint8_t on = cksum ? 1 : 0;
        vz_ostream_set_cfg(os, &on);
        std::vector<uint8_t> frame(FRAME);
        uint32_t x = 12345;
        for (int f = 0; f < FRAMES; f++) {
            for (auto &b : frame) {
                x = x * 1103515245u + 12345u;
                b = (uint8_t)(x >> 24);
            }
            vz_frame_desc_t d = {};
            d.frame_size = FRAME;
            d.frame_idx = (uint16_t)f;
            d.frame_format = 1;
            vz_stream_hdr_t h;
            vz_ostream_mkhdr(os, &h, &d, frame.data(), (int)FRAME, 0);
            const uint8_t *hp = reinterpret_cast<const uint8_t *>(&h);
            bytes.insert(bytes.end(), hp, hp + sizeof h);
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        vz_ostream_destroy(os);
    }
};

const Input &input(bool cksum)
{
    static const Input plain(false), summed(true);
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
    const std::vector<uint8_t> &in = input(state.range(0) != 0).bytes;
    vz_stream_cfg_t cfg = {4};
    vz_stream_t *s = vz_stream_create(&cfg);
    std::vector<uint8_t> out(FRAME);
    int64_t frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < in.size(); at += PIECE) {
            size_t n = std::min(PIECE, in.size() - at);
            if (vz_stream_feed_input(s, in.data() + at, (int)n))
                frames += vz_stream_fetch_frames(s, out.data(), FRAME, 1, nullptr, false);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (frames != (int64_t)state.iterations() * FRAMES)
        state.SkipWithError("frames lost");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
    state.counters["frames/s"] =
        benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    vz_stream_destroy(s);
}

// The peer: the same copies in and out, no parsing.
void BM_plain_copy_loop(benchmark::State &state)
{
    const std::vector<uint8_t> &in = input(false).bytes;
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
