// Recording throughput: 1000 VGA 16-bit frames written to a temporary file
// and read back, beside plain stdio writes and reads of the same bytes; and
// 16zT decoding in samples per second, beside a memcpy of the frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record/vz_oni.h"

namespace {

constexpr uint32_t kW = 640, kH = 480, kFrames = 1000;
// One 16-bit VGA frame is 614400 bytes.
constexpr uint32_t kBytes = kW * kH * 2;

// A tilted wall at 1-3 m with sensor noise and a few invalid pixels.
std::vector<uint16_t> depth_frame(uint32_t seed)
{
    std::vector<uint16_t> px(kW * kH);
    // Seed 1 and seed 2 start the generator far apart; seed 0 still starts it at 1.
    uint32_t s = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < kH; y++)
        for (uint32_t x = 0; x < kW; x++) {
            // One linear congruential step per pixel.
            s = s * 1664525u + 1013904223u;
            // v is 1000 + 2x + y plus noise of -1..2 from the top bits; its largest value, 1000 +
            // 1278 + 479 + 2 = 2759, stays below 4096, so the modulo leaves it unchanged.
            int v = 1000 + (int)x * 2 + (int)y + (int)((s >> 28) & 3) - 1;
            // A pixel is 0 (invalid) when bits 20..27 of the state are all zero, about one pixel
            // in 256.
            px[y * kW + x] = ((s >> 20) & 255) == 0 ? 0 : (uint16_t)(v % 4096);
        }
    return px;
}

// mkstemp fills in the XXXXXX of p in place and creates the file; the descriptor is closed at once
// and only the path is kept, so each benchmark can open the file again by name.
std::string temp_path()
{
    const char *base = std::getenv("TMPDIR");
    std::string p = std::string(base && *base ? base : "/tmp") + "/vzbench_rec.XXXXXX";
    int fd = mkstemp(p.data());
    if (fd >= 0)
        close(fd);
    return p;
}

// One depth stream holding kFrames copies of the same frame.
void write_recording(const std::string &path, const std::vector<uint16_t> &px)
{
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t di{ONI_NODE_DEPTH, "VZ_DEPTH", 100, 4096, kW, kH, 2, 30};
    oni_ostream_t *s = oni_ostream_open(w, &di);
    for (uint32_t i = 0; i < kFrames; i++)
        oni_ostream_save_frame(s, px.data(), kBytes, 1000 + i);
    oni_writer_close(w);
}

// Each iteration writes the whole recording again to the same path; the bytes counted are frame
// payload only, not the container's own bytes.
void BM_RecordWrite(benchmark::State &st)
{
    auto px = depth_frame(1);
    std::string path = temp_path();
    for (auto _ : st)
        write_recording(path, px);
    std::remove(path.c_str());
    st.SetBytesProcessed((int64_t)st.iterations() * kFrames * kBytes);
}

void BM_PeerStdioWrite(benchmark::State &st)
{
    auto px = depth_frame(1);
    std::string path = temp_path();
    for (auto _ : st) {
        FILE *f = std::fopen(path.c_str(), "wb");
        for (uint32_t i = 0; i < kFrames; i++) {
            std::fwrite(px.data(), 1, kBytes, f);
            // Flushing after every frame hands each frame to the kernel as it is written, instead
            // of letting stdio batch them.
            std::fflush(f);
        }
        std::fclose(f);
    }
    std::remove(path.c_str());
    st.SetBytesProcessed((int64_t)st.iterations() * kFrames * kBytes);
}

void BM_RecordRead(benchmark::State &st)
{
    auto px = depth_frame(1);
    std::string path = temp_path();
    // The recording is written once, outside the timed loop.
    write_recording(path, px);
    std::vector<uint16_t> dst(kW * kH);
    // Opening indexes the file; the loop measures the frame reads alone, as
    // the peer below reads an already open file.
    oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
    oni_istream_t *s = oni_reader_get_stream(r, 0);
    for (auto _ : st) {
        // Rewinding makes every iteration read all kFrames frames again.
        oni_reader_rewind(r);
        uint32_t n = 0;
        while (oni_istream_get_frame(s, dst.data(), kBytes, nullptr, nullptr) > 0)
            n++;
        // A count other than kFrames marks the run failed.
        if (n != kFrames)
            st.SkipWithError("frames lost");
    }
    oni_reader_close(r);
    std::remove(path.c_str());
    st.SetBytesProcessed((int64_t)st.iterations() * kFrames * kBytes);
}

void BM_PeerStdioRead(benchmark::State &st)
{
    auto px = depth_frame(1);
    std::string path = temp_path();
    write_recording(path, px); // same file, read as plain blocks
    std::vector<uint16_t> dst(kW * kH);
    for (auto _ : st) {
        FILE *f = std::fopen(path.c_str(), "rb");
        // The recording's own headers shift the blocks against the frames; the loop stops at the
        // first short read, so the bytes after the last full block are not read.
        while (std::fread(dst.data(), 1, kBytes, f) == kBytes)
            benchmark::DoNotOptimize(dst.data());
        std::fclose(f);
    }
    std::remove(path.c_str());
    st.SetBytesProcessed((int64_t)st.iterations() * kFrames * kBytes);
}

void BM_16zT_Decode(benchmark::State &st)
{
    auto px = depth_frame(2);
    // Room for three times the raw size plus 16 bytes; zn passes this capacity in and carries the
    // compressed size out.
    std::vector<uint8_t> z(kBytes * 3 + 16);
    uint32_t zn = (uint32_t)z.size();
    // Compressed once, before the loop; a nonzero return ends the benchmark.
    if (oni_16zt_compress(px.data(), kBytes, z.data(), &zn, 4096) != 0) {
        st.SkipWithError("compress failed");
        return;
    }
    std::vector<uint16_t> out(kW * kH);
    for (auto _ : st) {
        // n is set back to the output capacity each iteration, as the call receives it by pointer.
        uint32_t n = kBytes;
        oni_16zt_decompress(z.data(), zn, out.data(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["samples/s"] = benchmark::Counter((double)st.iterations() * kW * kH,
                                                  benchmark::Counter::kIsRate);
    // Raw bytes over compressed bytes, e.g. 614400 / zn.
    st.counters["ratio"] = (double)kBytes / zn;
}

void BM_16zT_Encode(benchmark::State &st)
{
    auto px = depth_frame(2);
    std::vector<uint8_t> z(kBytes * 3 + 16);
    for (auto _ : st) {
        // Reset each iteration, since the call overwrites zn with the compressed size.
        uint32_t zn = (uint32_t)z.size();
        oni_16zt_compress(px.data(), kBytes, z.data(), &zn, 4096);
        benchmark::DoNotOptimize(z.data());
    }
    st.counters["samples/s"] = benchmark::Counter((double)st.iterations() * kW * kH,
                                                  benchmark::Counter::kIsRate);
}

void BM_PeerMemcpyFrame(benchmark::State &st)
{
    auto px = depth_frame(2);
    std::vector<uint16_t> out(kW * kH);
    for (auto _ : st) {
        std::memcpy(out.data(), px.data(), kBytes);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["samples/s"] = benchmark::Counter((double)st.iterations() * kW * kH,
                                                  benchmark::Counter::kIsRate);
}

} // namespace

// File I/O waits are not CPU time, hence real time; three fixed iterations keep 1000-frame runs
// short.
BENCHMARK(BM_RecordWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeerStdioWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PeerStdioRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_16zT_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_16zT_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerMemcpyFrame)->Unit(benchmark::kMicrosecond);
