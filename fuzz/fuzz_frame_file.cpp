// Frame-file loaders. The input is a file image read by each of the three
// loaders until they report the end. Properties: a frame is stored only
// under a header with positive sizes, its count is min(capacity, samples);
// every frame loaded saves and loads back unchanged (raw as 16-bit words,
// distances as floats, gray as 16-bit values), with the same sizes and tag.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "vezor.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr int kCap = 4096;

int memfile(const uint8_t *data, size_t size)
{
    int fd = memfd_create("vzfuzz", 0);
    if (fd < 0)
        abort();
    if (size && write(fd, data, size) != (ssize_t)size)
        abort();
    lseek(fd, 0, SEEK_SET);
    return fd;
}

void check_count(int n, int w, int h, int p)
{
    if (n <= 0)
        return;
    if (w <= 0 || h <= 0 || p <= 0)
        abort();
    int64_t samples = (int64_t)w * h * p;
    if (n != (samples < kCap ? samples : kCap))
        abort();
}

struct frame_t {
    int w, h, p;
    char tag[40];
    std::vector<uint16_t> raw;
    std::vector<float> val;
};

/* Loads every frame of the file first: the loaders remember one header per
 * kind, so a round trip in between would change how the file goes on. */
template <typename Load>
std::vector<frame_t> load_all(const uint8_t *data, size_t size, Load load)
{
    std::vector<frame_t> frames;
    int fd = memfile(data, size);
    for (int i = 0; i < 64; i++) {
        frame_t f = {0, 0, 0, "", std::vector<uint16_t>(kCap), std::vector<float>(kCap)};
        int n = load(fd, f);
        if (n == 0)
            break;
        check_count(n, f.w, f.h, f.p);
        if (strlen(f.tag) > 32)
            abort();
        f.raw.resize((size_t)n);
        f.val.resize((size_t)n);
        if (n == (int64_t)f.w * f.h * f.p) /* a cut frame cannot be saved whole */
            frames.push_back(f);
    }
    close(fd);
    return frames;
}

template <typename Load, typename Save>
void round_trip(const uint8_t *data, size_t size, Load load, Save save)
{
    for (const frame_t &f : load_all(data, size, load)) {
        int out = memfile(nullptr, 0);
        if (!save(out, f))
            abort();
        lseek(out, 0, SEEK_SET);
        frame_t g = {0, 0, 0, "", std::vector<uint16_t>(kCap), std::vector<float>(kCap)};
        int n = load(out, g);
        if (n != (int)f.raw.size() || g.w != f.w || g.h != f.h || g.p != f.p ||
            strcmp(f.tag, g.tag) != 0 || memcmp(f.raw.data(), g.raw.data(), (size_t)n * 2) != 0 ||
            memcmp(f.val.data(), g.val.data(), (size_t)n * 4) != 0)
            abort();
        close(out);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    round_trip(
        data, size,
        [](int fd, frame_t &f) {
            return vezor_frame_load_raw(fd, f.raw.data(), kCap, &f.w, &f.h, &f.p, f.tag, 33);
        },
        [](int fd, const frame_t &f) {
            return vezor_frame_save_raw(fd, VEZOR_FRAME_SAVE_UINT16, f.raw.data(),
                                        (int)f.raw.size(), f.w, f.h, f.p, f.tag);
        });
    round_trip(
        data, size,
        [](int fd, frame_t &f) {
            f.p = 1;
            return vezor_frame_load_distance(fd, f.val.data(), kCap, &f.w, &f.h);
        },
        [](int fd, const frame_t &f) {
            return vezor_frame_save_distance(fd, VEZOR_FRAME_SAVE_FLOAT32, f.val.data(),
                                             (int)f.val.size(), f.w, f.h);
        });
    round_trip(
        data, size,
        [](int fd, frame_t &f) {
            f.p = 1;
            return vezor_frame_load_gray(fd, f.val.data(), kCap, &f.w, &f.h);
        },
        [](int fd, const frame_t &f) {
            return vezor_frame_save_gray(fd, VEZOR_FRAME_SAVE_UINT16, f.val.data(),
                                         (int)f.val.size(), f.w, f.h);
        });
    return 0;
}
