// The public frame getters with hostile frame information, on open EPC
// (ROI and binned readout), IMX570 and TI devices. The input is a device
// pick, a 100-byte frame information record and the raw frame; every getter
// runs on it (fuzz_dev.h holds the properties). The devices are replays
// opened once per process and closed at its exit.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fuzz_dev.h"
#include "fuzz_rec.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr int kDevices = 4;

struct Kind {
    const char *product;
    uint16_t fmt;
    uint32_t w, h, f0, f1;
};

// EPC in ROI readout, EPC binned (M5), IMX570 at a frequency pair, TI.
const Kind kKinds[kDevices] = {
    {"VZ-M1-FUZZ", 2, 320, 240, 12000000, 0},
    {"VZ-M5-FUZZ", 2, 160, 60, 24000000, 0},
    {"VZ-Q570V4-FUZZ", 17, 640, 480, 120000000, 40000000},
    {"VZ-K0-FUZZ", 2, 8, 8, 12000000, 0},
};

vezor_dev_t *devs[kDevices];

void close_all()
{
    for (vezor_dev_t *&d : devs) {
        if (d)
            vezor_dev_close(d);
        d = nullptr;
    }
}

vezor_dev_t *device(int k)
{
    static bool tried[kDevices] = {};
    if (!tried[k]) {
        if (!tried[0] && !tried[1] && !tried[2] && !tried[3])
            atexit(close_all);
        tried[k] = true;
        const std::string path = vzf::lib_start() + "dev" + std::to_string(k) + ".oni";
        const Kind &d = kKinds[k];
        vzf::Rec r = vzf::rec_basic(d.product, d.fmt, d.w, d.h, 4096, d.f0, d.f1);
        r.frames.push_back(std::vector<uint8_t>(4096, 0x11));
        vzf::check(vzf::write_rec(path, r), "device recording");
        devs[k] = vezor_dev_open_by_uri(("file://" + path).c_str());
        vzf::check(devs[k] != nullptr, "device opens");
    }
    return devs[k];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput || size < 1 + sizeof(vezor_frame_info_t))
        return 0;
    vzf::lib_start();
    vezor_dev_t *dev = device(data[0] % kDevices);
    vezor_frame_info_t fi;
    memcpy(&fi, data + 1, sizeof fi);
    const size_t n = size - 1 - sizeof fi;
    vzf::Exact<uint8_t> raw(n);
    if (n)
        memcpy(raw.p, data + 1 + sizeof fi, n);
    vzf::decode_all(dev, raw.p, (uint32_t)n, &fi, fi);
    return 0;
}
