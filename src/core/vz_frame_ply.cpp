/*
 * Point clouds saved as PLY files, ASCII or binary little endian. Points go
 * out through a buffer of whole points, not one write per point.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vezor.h"
#include "vz_frame_file.h"

namespace {

// Size of the staging buffer; it is flushed once fewer than 256 bytes remain, so each point's text
// line or its 15 binary bytes always fits.
constexpr size_t kBuf = 65536;

// Colour of one point, written as the three uint8 properties red, green and blue of the PLY
// vertex.
struct rgb_t {
    uint8_t r, g, b;
};

/* The fourth float of a point is a colour word: packed for XYZD, a gray
 * level (its low byte on all three channels) for XYZI. */
rgb_t point_colour(float word, vezor_pcl_format_e fmt)
{
    // The float becomes an integer word first; for XYZD the low byte is red, the next green, the
    // third blue, so 0x00332211 gives r 0x11, g 0x22, b 0x33 and the top byte is dropped.
    uint32_t v = vz_ff_d2u32_trunc(word);
    if (fmt == VEZOR_PCL_FORMAT_XYZI)
        return {(uint8_t)v, (uint8_t)v, (uint8_t)v};
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16)};
}

// True only when every byte of the string was written.
bool write_str(int fd, const char *s)
{
    size_t n = strlen(s);
    return vz_ff_write_all(fd, s, n) == n;
}

} // namespace

extern "C" bool vezor_frame_save_ply(int fd, const float *pcl, int len, vezor_pcl_format_e fmt,
                                     bool binary)
{
    // The unsigned cast also sends negative format values to the error path.
    if (fd < 0 || !pcl || len < 1 || (unsigned)fmt > VEZOR_PCL_FORMAT_XYZI) {
        VZ_LOGE("[%s]wrong parameters\n");
        return false;
    }
    int stride = fmt == VEZOR_PCL_FORMAT_XYZ ? 3 : 4;
    // The float count must be a whole number of points: 12 floats are 4 XYZ points or 3 XYZD
    // points, while 10 floats are refused for either.
    if (len % stride != 0) {
        if (fmt == VEZOR_PCL_FORMAT_XYZ)
            VZ_LOGE("[%s]wrong pcl_len: %d for VEZOR_PCL_FORMAT_XYZ\n", len);
        else
            VZ_LOGE("[%s]wrong pcl_len: %d for VEZOR_PCL_FORMAT_XYZD/VEZOR_PCL_FORMAT_XYZI\n", len);
        return false;
    }
    int points = len / stride;

    char line[256];
    snprintf(line, sizeof(line), "ply\nformat %s 1.0\n", binary ? "binary_little_endian" : "ascii");
    if (!write_str(fd, line)) {
        VZ_LOGE("[%s]write PLY header failed: fd = %d\n", fd);
        return false;
    }
    snprintf(line, sizeof(line),
             "element vertex %d\nproperty float32 x\nproperty float32 y\nproperty float32 z\n",
             points);
    if (!write_str(fd, line) ||
        (stride == 4 && !write_str(fd, "property   uint8   red\nproperty   uint8   green\n"
                                       "property   uint8   blue\n"))) {
        VZ_LOGE("[%s]write PLY vertex line failed: fd = %d\n", fd);
        return false;
    }
    if (!write_str(fd, "end_header\n")) {
        VZ_LOGE("[%s]write PLY header failed: fd = %d\n", fd);
        return false;
    }

    // Only uncoloured binary clouds match the file layout byte for byte; coloured points need
    // their fourth float turned into three bytes, so they go through the buffer.
    if (binary && stride == 3) {
        /* One write of the whole array (little endian, as floats are here). */
        size_t bytes = (size_t)len * sizeof(float);
        if (vz_ff_write_all(fd, pcl, bytes) != bytes) {
            VZ_LOGE("[%s]write PLY data %u bytes failed: fd = %d\n", (unsigned)bytes, fd);
            return false;
        }
        return true;
    }

    static_assert(kBuf > 2 * sizeof(line), "a buffer holds several points");
    char *buf = (char *)vz_xmalloc(kBuf, __func__, -3);
    size_t used = 0;
    int first = 0; /* index of the first point in the buffer */
    bool ok = true;
    for (int i = 0; i < points && ok; i++) {
        const float *p = pcl + (size_t)i * stride;
        rgb_t c = stride == 4 ? point_colour(p[3], fmt) : rgb_t{0, 0, 0};
        if (binary) {
            vz_wr_f32le(buf + used, p[0]);
            vz_wr_f32le(buf + used + 4, p[1]);
            vz_wr_f32le(buf + used + 8, p[2]);
            buf[used + 12] = (char)c.r;
            buf[used + 13] = (char)c.g;
            buf[used + 14] = (char)c.b;
            used += 15;
        } else {
            int n = stride == 3 ? snprintf(buf + used, 256, "%f %f %f\n", p[0], p[1], p[2])
                                : snprintf(buf + used, 256, "%f %f %f %d %d %d\n", p[0], p[1],
                                           p[2], c.r, c.g, c.b);
            // A negative result is an encoding error, and more than 255 means the line was cut
            // short by the 256-byte limit.
            if (n < 0 || n > 255) {
                VZ_LOGE("[%s]write PLY data failed: fd = %d, n_pcl=%d\n", fd, i);
                ok = false;
                break;
            }
            used += (size_t)n;
        }
        // Flushed when the next point might not fit or after the last point; used and first
        // restart either way, and a failed write ends the loop through ok.
        if (kBuf - used < 256 || i + 1 == points) {
            if (vz_ff_write_all(fd, buf, used) != used) {
                if (binary)
                    VZ_LOGE("[%s]write PLY data failed: fd = %d, pcl_ofs=%d\n", fd, first * 4);
                else
                    VZ_LOGE("[%s]write PLY data failed: fd = %d, n_pcl=%d\n", fd, first);
                ok = false;
            }
            used = 0;
            first = i + 1;
        }
    }
    free(buf);
    return ok;
}
