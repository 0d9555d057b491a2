/*
 * Builds replay recordings in memory and writes them with the library's recording writer.
 * prop_int, prop_str and prop_gen pack values the way the writer takes them, replay_frame fills
 * deterministic frame bytes, and replay_basic assembles a typical ReplayRec. write_replay writes
 * the optional device stream first, then the frame stream with its properties, placing each
 * 'between' property before its frame.
 */
#include "replay_rec.h"

#include <cstring>

#include "record/vz_oni.h"

namespace vzt {

ReplayProp prop_int(const std::string &name, uint64_t v)
{
    ReplayProp p{ONI_PROP_INT, name, std::vector<uint8_t>(8)};
    for (int i = 0; i < 8; i++)
        p.value[i] = (uint8_t)(v >> (8 * i));
    return p;
}

ReplayProp prop_str(const std::string &name, const std::string &v)
{
    ReplayProp p{ONI_PROP_STRING, name, std::vector<uint8_t>(v.begin(), v.end())};
    p.value.push_back(0);
    return p;
}

ReplayProp prop_gen(const std::string &name, const void *data, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(data);
    return ReplayProp{ONI_PROP_GENERAL, name, std::vector<uint8_t>(b, b + n)};
}

std::vector<uint8_t> replay_frame(uint32_t i, uint32_t n)
{
    std::vector<uint8_t> f(n);
    // Each frame seeds a 32-bit xorshift generator from its index and keeps the low byte of each
    // step, so the same i and n always give the same bytes.
    uint32_t x = 2654435761u * (i + 1);
    for (uint32_t k = 0; k < n; k++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        f[k] = (uint8_t)x;
    }
    return f;
}

vezor_frame_info_t replay_frame_info(uint32_t frame_size, uint16_t fmt, uint32_t w, uint32_t h)
{
    vezor_frame_info_t fi;
    std::memset(&fi, 0, sizeof fi);
    fi.frame_size = frame_size;
    fi.frame_format = fmt;
    fi.width = w;
    fi.height = h;
    fi.temp0 = 312;
    fi.temp1 = -45;
    fi.rx_ts = 1700000000u + 3723; // 22:15:23 UTC on that day
    fi.rx_us = 640064;
    return fi;
}

static bool put_props(oni_ostream_t *s, const std::vector<ReplayProp> &props)
{
    for (const ReplayProp &p : props) {
        // Other kinds pass a pointer to an empty literal when the value is empty, since data() of
        // an empty vector may be null.
        if (p.kind == ONI_PROP_STRING) {
            if (oni_ostream_set_property(s, p.kind, p.name.c_str(), p.value.data(),
                                         (uint32_t)p.value.size()) != 0)
                return false;
        } else if (oni_ostream_set_property(s, p.kind, p.name.c_str(),
                                            p.value.empty() ? "" : (const void *)p.value.data(),
                                            (uint32_t)p.value.size()) != 0) {
            return false;
        }
    }
    return true;
}

bool write_replay(const std::string &path, const ReplayRec &rec)
{
    oni_writer_t *w = oni_writer_open(path.c_str());
    if (!w)
        return false;
    bool ok = true;
    // The device stream is written only when it has properties. Once any step fails, ok stays
    // false and later streams, properties and frames are skipped, though an opened stream and the
    // writer are still closed.
    if (!rec.device.empty()) {
        oni_stream_info_t di;
        std::memset(&di, 0, sizeof di);
        di.node_type = ONI_NODE_DEVICE;
        oni_ostream_t *d = oni_ostream_open(w, &di);
        ok = d && put_props(d, rec.device) && oni_ostream_close(d) == 0;
    }
    oni_stream_info_t si;
    std::memset(&si, 0, sizeof si);
    si.node_type = ONI_NODE_DEPTH;
    si.name = rec.stream_name.c_str();
    // The stream header is fixed at 8 by 8 pixels of 2 bytes, whatever the frames' sizes.
    si.pixel_format = 101;
    si.max_value = 4096;
    si.width = 8;
    si.height = 8;
    si.bytes_per_pixel = 2;
    si.fps = 10;
    oni_ostream_t *s = ok ? oni_ostream_open(w, &si) : nullptr;
    ok = s && put_props(s, rec.stream);
    for (size_t i = 0; ok && i < rec.frames.size(); i++) {
        // Entries whose key is at or past the frame count are never written.
        for (const auto &b : rec.between)
            if (b.first == i)
                ok = ok && put_props(s, {b.second});
        // Timestamps go up by 1000000 per frame, starting at 1000000.
        ok = ok && oni_ostream_save_frame(s, rec.frames[i].data(), (uint32_t)rec.frames[i].size(),
                                          1000000ull * (i + 1)) == 0;
    }
    if (s && oni_ostream_close(s) != 0)
        ok = false;
    if (oni_writer_close(w) != 0)
        ok = false;
    return ok;
}

ReplayRec replay_basic(uint32_t n, uint32_t size, uint32_t fps)
{
    ReplayRec r;
    uint64_t dev_id = (5ull << 32) | 0x12345678u;
    uint8_t ver[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    r.device = {prop_str("VZ_PRODUCT", "VZ-K0-REPLAY"), prop_int("VZ_DEV_ID", dev_id),
                prop_gen("VZ_DEV_VER", ver, 8)};
    // A height of size / 16 at width 8 means 2 bytes per pixel, so size 1024 gives height 64.
    vezor_frame_info_t fi = replay_frame_info(size, 2, 8, size / 16);
    // VZ_FRAME_MOD_FREQ is written twice, 12000000 then 0, so a reader that keeps the last value
    // sees 0.
    r.stream = {prop_int("VZ_FRAME_IMGW", 8),       prop_int("VZ_FRAME_IMGH", size / 16),
                prop_int("VZ_FRAME_FMT", 2),        prop_int("VZ_FRAME_FPS", fps),
                prop_int("VZ_FRAME_MOD_FREQ", 12000000), prop_int("VZ_FRAME_MOD_FREQ", 0),
                prop_int("VZ_FRAME_MOD_FREQ1", 0),  prop_int("VZ_CONF_INTG1_US", 500),
                prop_int("VZ_CONF_INTG2_US", 0),    prop_gen("VZ_FRAME_INFO", &fi, sizeof fi)};
    for (uint32_t i = 0; i < n; i++)
        r.frames.push_back(replay_frame(i, size));
    return r;
}

} // namespace vzt
