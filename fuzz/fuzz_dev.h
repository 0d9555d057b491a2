// Pieces the device-level harnesses share: the library started once with
// its path prefix in a scratch folder, and every public getter run on one
// raw frame with properties checked.
#ifndef VZ_FUZZ_DEV_H
#define VZ_FUZZ_DEV_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "vezor.h"

namespace vzf {

// Images larger than this many pixels get only a short destination (whose
// refusal is the property); the sensors have at most 640 x 480.
constexpr uint64_t kMaxPixels = 1u << 19;

inline void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "property failed: %s\n", what);
        abort();
    }
}

inline std::string &prefix_room()
{
    static std::string prefix;
    return prefix;
}

// Removes the files the last input left in the prefix (extracted
// calibrations, packages), so that every input starts from the same state.
inline void clear_prefix()
{
    const std::string &dir = prefix_room();
    if (dir.empty())
        return;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(dir + e->d_name);
    closedir(d);
    for (const std::string &n : names)
        unlink(n.c_str());
}

// The library, started once per process with no log output and a path
// prefix of its own (removed with the library at exit); the prefix, with
// its trailing slash. Exit handlers registered later (devices to close)
// run before the library stops.
inline const std::string &lib_start()
{
    std::string &prefix = prefix_room();
    if (prefix.empty()) {
        static char tmpl[] = "/tmp/vzfuzz_dev.XXXXXX";
        const char *dir = mkdtemp(tmpl);
        check(dir != nullptr, "scratch folder");
        // The log file in the scratch folder, never in the caller's folder.
        vezor_init((std::string(dir) + "/log.txt").c_str());
        // VZ_FUZZ_LOG=<level> shows the library's account of one input.
        const char *lv = getenv("VZ_FUZZ_LOG");
        vezor_log_cfg(lv ? (vezor_log_level_e)atoi(lv) : LOG_LEVEL_NONE, LOG_LEVEL_NONE,
                      LOG_LEVEL_NONE);
        prefix = std::string(dir) + "/prefix/";
        vezor_path_set(prefix.c_str());
        atexit([] {
            vezor_uninit();
            clear_prefix();
            rmdir(prefix_room().c_str());
            unlink((std::string(tmpl) + "/log.txt").c_str());
            rmdir(tmpl);
        });
    }
    return prefix;
}

// A heap block of exactly n elements (at least one), so that ASan sees a
// write or read one past the end.
template <typename T> struct Exact {
    explicit Exact(size_t n) : n(n), p(static_cast<T *>(calloc(n ? n : 1, sizeof(T))))
    {
        check(p != nullptr, "allocation");
    }
    ~Exact() { free(p); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    size_t n;
    T *p;
};

// Every getter on one raw frame described by 'info' (null: the device's
// current frame information, described by 'cur'). Properties: a getter
// writes at most its destination and refuses one shorter than the image;
// the u16 and f32 forms of one image agree on the pixel count and on the
// values (gray is a pure function of the frame); point clouds stay within
// their buffers.
inline void decode_all(vezor_dev_t *dev, const uint8_t *raw, uint32_t raw_len,
                       const vezor_frame_info_t *info, const vezor_frame_info_t &cur)
{
    const uint64_t px = (uint64_t)cur.width * cur.height;
    const int len = raw_len > INT32_MAX ? INT32_MAX : (int)raw_len;
    if (px > kMaxPixels || px == 0) {
        // Too large to decode here: a short destination must be refused.
        Exact<uint16_t> d(16);
        const int r = vezor_frame_get_dist_u16(dev, d.p, 16, raw, len, info);
        check(r >= 0 && r <= 16 && (px <= 16 || r == 0), "short destination refused");
        Exact<float> f(16);
        check(vezor_frame_get_gray_f32(dev, f.p, 16, raw, len, info) <= 16, "short f32");
        return;
    }
    const int n = (int)px;
    Exact<uint16_t> short_dst(n - 1 > 0 ? n - 1 : 1);
    check(vezor_frame_get_dist_u16(dev, short_dst.p, n - 1, raw, len, info) == 0,
          "destination one short refused");

    Exact<uint16_t> raw_d(n), dist(n), gray(n);
    const int r_raw = vezor_frame_get_dist_raw(dev, raw_d.p, n, raw, len, info);
    const int r_dist = vezor_frame_get_dist_u16(dev, dist.p, n, raw, len, info);
    const int r_gray = vezor_frame_get_gray_u16(dev, gray.p, n, raw, len, info);
    check(r_raw >= 0 && r_raw <= n && r_dist >= 0 && r_dist <= n && r_gray >= 0 && r_gray <= n,
          "u16 counts within the destination");

    Exact<float> fdist(n), fgray(n), fgray2(n);
    const int rf_dist = vezor_frame_get_dist_f32(dev, fdist.p, n, raw, len, info);
    const int rf_gray = vezor_frame_get_gray_f32(dev, fgray.p, n, raw, len, info);
    const int rf_gray2 = vezor_frame_get_gray(dev, fgray2.p, n, raw, len, info);
    check(rf_dist >= 0 && rf_dist <= n && rf_gray >= 0 && rf_gray <= n, "f32 counts");
    check(rf_gray == r_gray && rf_gray2 == r_gray, "gray u16 and f32 agree on the count");
    for (int i = 0; i < rf_gray; i++)
        check(fgray.p[i] == (float)gray.p[i] && fgray2.p[i] == fgray.p[i], "gray f32 = u16");
    for (int i = 0; i < rf_dist; i++)
        check(std::isfinite(fdist.p[i]) && fdist.p[i] >= 0.0f && fdist.p[i] <= 65.535f,
              "distance in metres from 16 bits");

    if (rf_dist == n) {
        const int w = (int)cur.width, h = (int)cur.height;
        Exact<float> xyz((size_t)n * 3), xyzd((size_t)n * 4), xyzi((size_t)n * 4);
        check(vezor_frame_get_pcl(dev, xyz.p, n * 3, fdist.p, n, w, h, nullptr) <= n, "pcl");
        check(vezor_frame_get_pcl_xyzd(dev, xyzd.p, n * 4, fdist.p, n, w, h, true, 0.0f, 5.0f,
                                       nullptr) <= n,
              "pcl xyzd");
        if (rf_gray == n)
            check(vezor_frame_get_pcl_xyzi(dev, xyzi.p, n * 4, fdist.p, n, fgray.p, n, w, h, 0,
                                           nullptr) <= n,
                  "pcl xyzi");
        // One float short: refused.
        check(vezor_frame_get_pcl(dev, xyz.p, n * 3 - 1, fdist.p, n, w, h, nullptr) == 0,
              "short pcl refused");
    }

    if (cur.frame_format == 2 || cur.frame_format == 37) {
        const uint64_t ow = cur.frame_format == 37 ? 2ull * cur.width : cur.width;
        const uint64_t bytes = ow * (4ull * cur.height + 12) * 2;
        if (bytes <= 64ull * kMaxPixels) {
            Exact<uint16_t> ex((size_t)(bytes / 2));
            const int r = vezor_get_raw_frames_ex(dev, ex.p, (uint32_t)bytes, raw, raw_len, info);
            check(r <= (int)bytes, "raw planes within the destination");
        }
    }
}

} // namespace vzf

#endif
