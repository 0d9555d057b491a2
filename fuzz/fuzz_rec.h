// Recordings as a capture writes them, for the device-level harnesses and
// their seed maker: a "Device" stream of identity properties, then the
// "VZ_REPLAY" stream with its properties and raw frames.
#ifndef VZ_FUZZ_REC_H
#define VZ_FUZZ_REC_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "record/vz_oni.h"
#include "vezor.h"

namespace vzf {

struct Prop {
    int kind; // ONI_PROP_*
    std::string name;
    std::vector<uint8_t> value;
};

inline Prop prop_int(const char *name, uint64_t v)
{
    Prop p{ONI_PROP_INT, name, std::vector<uint8_t>(8)};
    for (int i = 0; i < 8; i++)
        p.value[i] = (uint8_t)(v >> (8 * i));
    return p;
}

inline Prop prop_str(const char *name, const std::string &v)
{
    Prop p{ONI_PROP_STRING, name, std::vector<uint8_t>(v.begin(), v.end())};
    p.value.push_back(0);
    return p;
}

inline Prop prop_gen(const char *name, const void *data, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(data);
    return Prop{ONI_PROP_GENERAL, name, std::vector<uint8_t>(b, b + n)};
}

struct Rec {
    std::vector<Prop> device, stream;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<std::pair<size_t, Prop>> between; // written just before frame 'first'
};

// The identity, format, rates and frame information of a device of
// 'product' recording w x h frames of 'size' bytes in format 'fmt'.
inline Rec rec_basic(const std::string &product, uint16_t fmt, uint32_t w, uint32_t h,
                     uint32_t size, uint32_t f0, uint32_t f1)
{
    Rec r;
    const uint8_t ver[8] = {1, 0, 230, 0, 0, 0, 0, 0};
    r.device = {prop_str("VZ_PRODUCT", product), prop_int("VZ_DEV_ID", (5ull << 32) | 0x12345678u),
                prop_gen("VZ_DEV_VER", ver, 8)};
    vezor_frame_info_t fi;
    memset(&fi, 0, sizeof fi);
    fi.frame_size = size;
    fi.frame_format = fmt;
    fi.width = w;
    fi.height = h;
    fi.temp0 = 312;
    fi.temp1 = 305;
    r.stream = {prop_int("VZ_FRAME_IMGW", w),       prop_int("VZ_FRAME_IMGH", h),
                prop_int("VZ_FRAME_FMT", fmt),      prop_int("VZ_FRAME_FPS", 30),
                prop_int("VZ_FRAME_MOD_FREQ", f0),  prop_int("VZ_FRAME_MOD_FREQ1", f1),
                prop_int("VZ_CONF_INTG1_US", 500),  prop_int("VZ_CONF_INTG2_US", 0),
                prop_gen("VZ_FRAME_INFO", &fi, sizeof fi)};
    return r;
}

inline bool put_props(oni_ostream_t *s, const std::vector<Prop> &props)
{
    for (const Prop &p : props)
        if (oni_ostream_set_property(s, p.kind, p.name.c_str(),
                                     p.value.empty() ? "" : (const void *)p.value.data(),
                                     (uint32_t)p.value.size()) != 0)
            return false;
    return true;
}

inline bool write_rec(const std::string &path, const Rec &rec)
{
    oni_writer_t *w = oni_writer_open(path.c_str());
    if (!w)
        return false;
    oni_stream_info_t di;
    memset(&di, 0, sizeof di);
    di.node_type = ONI_NODE_DEVICE;
    oni_ostream_t *d = oni_ostream_open(w, &di);
    bool ok = d && put_props(d, rec.device) && oni_ostream_close(d) == 0;
    oni_stream_info_t si;
    memset(&si, 0, sizeof si);
    si.node_type = ONI_NODE_DEPTH;
    si.name = "VZ_REPLAY";
    si.pixel_format = 101;
    si.max_value = 4096;
    si.width = 8;
    si.height = 8;
    si.bytes_per_pixel = 2;
    si.fps = 30;
    oni_ostream_t *s = ok ? oni_ostream_open(w, &si) : nullptr;
    ok = s && put_props(s, rec.stream);
    for (size_t i = 0; ok && i < rec.frames.size(); i++) {
        for (const auto &b : rec.between)
            if (b.first == i)
                ok = ok && put_props(s, {b.second});
        ok = ok && oni_ostream_save_frame(s, rec.frames[i].data(), (uint32_t)rec.frames[i].size(),
                                          1000000ull * (i + 1)) == 0;
    }
    if (s && oni_ostream_close(s) != 0)
        ok = false;
    return oni_writer_close(w) == 0 && ok;
}

} // namespace vzf

#endif
