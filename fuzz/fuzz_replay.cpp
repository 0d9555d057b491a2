// The public replay path on hostile recordings: the input is a recording
// opened by its "file://" URI (the calibration it carries is extracted into
// the path prefix and mounted by the chip driver at open), captured to its
// end, and each frame decoded by every getter. Properties: a frame fetch
// hands out at most what was asked for, within the buffer, with a size no
// larger than the buffer; the getters keep theirs (fuzz_dev.h); the device
// closes. The seeds are recordings of EPC, IMX570 and TI devices.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fuzz_dev.h"
#include "fuzz_util.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr uint32_t kFrameBuf = 1 << 20;
constexpr int kMaxFrames = 4;

void replay(const std::string &uri)
{
    vezor_dev_t *dev = vezor_dev_open_by_uri(uri.c_str());
    if (!dev)
        return;
    vezor_dev_info_t di;
    vezor_dev_get_info(dev, &di);
    // Frames as fast as they are asked for, not at the recorded rate.
    vezor_param_item_t rate;
    memset(&rate, 0, sizeof rate);
    rate.param_id = PARAM_FRAME_RATE;
    rate.param_val_len = sizeof rate.param_val.frame_rate;
    vezor_param_batch_set(dev, &rate, 1);
    vezor_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = 2;
    vzf::check(vezor_cap_config_set(dev, &cfg), "capture configuration");
    if (vezor_cap_start(dev)) {
        vzf::Exact<uint8_t> buf(kFrameBuf);
        for (int i = 0; i < kMaxFrames; i++) {
            vezor_frame_t f;
            memset(&f, 0, sizeof f);
            const int got = vezor_cap_get_frames(dev, 1, buf.p, kFrameBuf, &f);
            vzf::check(got <= 1, "no more frames than asked for");
            if (got != 1)
                break;
            const vezor_frame_info_t &fi = f.frame_info;
            vzf::check(fi.frame_size <= kFrameBuf, "frame within the buffer");
            // The frame as handed out, in a block of its own size.
            vzf::Exact<uint8_t> raw(fi.frame_size);
            memcpy(raw.p, buf.p, fi.frame_size);
            vzf::decode_all(dev, raw.p, fi.frame_size, &fi, fi);
        }
        vezor_cap_stop(dev);
    }
    vezor_dev_close(dev);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const std::string &dir = vzf::lib_start();
    vzf::clear_prefix();
    const std::string path = dir + "in.oni";
    // An exact-size copy, so an overread of the input shows.
    vzf::Exact<uint8_t> in(size);
    if (size)
        memcpy(in.p, data, size);
    if (write_file(path.c_str(), in.p, size))
        replay("file://" + path);
    vzf::clear_prefix();
    return 0;
}
