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

#include "replay_rec.h"
#include "vezor.h"

namespace vzf {

// The test tree's recording builder, under the names the harnesses use.
using Prop = vzt::ReplayProp;
using Rec = vzt::ReplayRec;
using vzt::prop_gen;
using vzt::prop_int;
using vzt::prop_str;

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

inline bool write_rec(const std::string &path, const Rec &rec)
{
    return vzt::write_replay(path, rec);
}

} // namespace vzf

#endif
