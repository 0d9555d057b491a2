// The stream the reassembly and capture benchmarks share: VGA frames
// (640 x 480, 4 bytes per pixel, one chunk each) of pseudo-random bytes,
// framed with the library's header builder, fed in USB-sized pieces.
#ifndef VZ_BENCH_VGA_STREAM_H
#define VZ_BENCH_VGA_STREAM_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/vz_stream.h"

namespace vzb {

const uint32_t FRAME = 640 * 480 * 4;
const size_t PIECE = 153600;
const int FRAMES = 8;

inline std::vector<uint8_t> make_vga_stream(bool cksum)
{
    std::vector<uint8_t> bytes;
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
        d.fmt.lo.width = 640;
        d.fmt.lo.height = 480;
        vz_stream_hdr_t h;
        vz_ostream_mkhdr(os, &h, &d, frame.data(), (int)FRAME, 0);
        const uint8_t *hp = reinterpret_cast<const uint8_t *>(&h);
        bytes.insert(bytes.end(), hp, hp + sizeof h);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    vz_ostream_destroy(os);
    return bytes;
}

// Marks the run failed when frames were lost; reports the input's bytes and
// the frames per second.
inline void report_frames(benchmark::State &state, int64_t frames, size_t in_bytes)
{
    if (frames != (int64_t)state.iterations() * FRAMES)
        state.SkipWithError("frames lost");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in_bytes);
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}

// Reassembly alone: feed the pieces, fetch each frame as soon as it is ready.
inline void run_reassembly(benchmark::State &state, const std::vector<uint8_t> &in)
{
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
    report_frames(state, frames, in.size());
    vz_stream_destroy(s);
}

} // namespace vzb

#endif
