// The EPC personality of the emulated camera. See emucam_epc.h.
#include "emucam_epc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace emucam {

namespace {

// Packages are padded to a whole multiple of this many bytes.
constexpr size_t kPkgFrame = 153600;
// These are the parameter slot ids the constructor seeds and on_capture_start reads back through
// param_u32. kPModFreq is id 1, the same id mod_freq() reads.
constexpr uint8_t kPVendor = 2, kPProduct = 3, kPCap = 4, kPSerial = 5, kPVersion = 6,
                  kPSensor = 7, kPCalib = 8, kPRoi = 9, kPFormat = 10, kPRate = 12, kPIntg = 13,
                  kPHdrIntg = 16, kPModFreq = 1, kPSysCalib = 18;

// UTC time of day as the frame header packs it: hours in bits 0-4, minutes
// 5-10, seconds 11-16, microseconds / 64 from bit 17.
uint32_t packed_time_now()
{
    const auto now = std::chrono::system_clock::now();
    const time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm;
    gmtime_r(&t, &tm);
    // Both fields come from the same now, so the microseconds belong to tm's second. They are at
    // most 999999, so us / 64 is at most 15624 and fits in the 15 bits from bit 17.
    const long us = (long)(std::chrono::duration_cast<std::chrono::microseconds>(
                               now.time_since_epoch())
                               .count() %
                           1000000);
    return (uint32_t)tm.tm_hour | (uint32_t)tm.tm_min << 5 | (uint32_t)tm.tm_sec << 11 |
           (uint32_t)(us / 64) << 17;
}

} // namespace

uint32_t epc_param_id()
{
    // With the header's values, chip 42 | wafer 7 << 16 is 0x0007002A, and XOR 0x00C0FFEE gives
    // 0x00C7FFC4.
    return kEpcSerial[0] ^ ((uint32_t)kEpcChipId | (uint32_t)kEpcWaferId << 16);
}

vzt::Buf epc_param_file(const vzt::synth::CameraError &e, const std::vector<uint32_t> &freqs,
                        bool temp, uint32_t ts)
{
    vzt::CalibFileBuilder b;
    b.ts = ts;
    b.pkg_ts = ts;
    // Blocks follow the order of freqs, each DRNU block directly followed by its temperature block
    // when temp is set. An empty freqs gives a file with no blocks.
    for (uint32_t f : freqs) {
        b.block(3, vzt::synth::epc_drnu_block(e, f, 320, 240));
        if (temp)
            b.block(6, vzt::synth::epc_temp_block(e, f));
    }
    return b.build();
}

vzt::Buf epc_package(const vzt::Buf &param_file, uint32_t ts)
{
    vzt::LE h;
    // Header plus file, rounded up to whole frames. A 1000-byte file gives 1018, which rounds up
    // to 153600. A 153582-byte file fills exactly one frame, and 153583 bytes need 307200. An
    // empty file still takes one frame.
    const size_t fsize = (18 + param_file.size() + kPkgFrame - 1) / kPkgFrame * kPkgFrame;
    h.u8(1).u8(0).u32((uint32_t)kEpcChipId << 16 | kEpcWaferId).u32(ts).u32((uint32_t)fsize);
    h.u32((uint32_t)param_file.size());
    vzt::Buf b = h.b;
    b.insert(b.end(), param_file.begin(), param_file.end());
    // fsize is never below 18 plus the file size, so this only pads and never cuts the file.
    b.resize(fsize, 0x01);
    return b;
}

EpcCamera::EpcCamera(const std::string &product, uint32_t out_mode)
    : binned_(out_mode == 4 || product.find("-M5-") != std::string::npos)
{
    set_param(kPVendor, "Emucam", 6);
    // A slot holds 18 bytes; longer product strings are cut to 17.
    set_param(kPProduct, product.data(), (uint8_t)std::min<size_t>(product.size(), 17));
    // One 18-byte scratch buffer for all slots. It is zeroed between uses so bytes of one value do
    // not carry into the next.
    uint8_t v[18] = {};
    for (int i = 0; i < 3; i++)
        wr32(v + 4 * i, kEpcSerial[i]);
    set_param(kPSerial, v, 12);
    std::memset(v, 0, sizeof v);
    wr16(v, 1), wr16(v + 2, kEpcSwVer), wr16(v + 4, 3);
    set_param(kPVersion, v, 8);
    std::memset(v, 0, sizeof v);
    wr16(v, kEpcPart), wr16(v + 2, kEpcChipId), wr16(v + 4, kEpcWaferId);
    set_param(kPSensor, v, 6);
    std::memset(v, 0, sizeof v);
    wr16(v, 320), wr16(v + 2, 240), wr16(v + 4, 2), wr16(v + 6, 30), wr16(v + 8, 1500);
    set_param(kPCap, v, 12);
    // The camera starts with an empty flash and an all-zero calibration slot.
    drop_calibration();
    std::memset(v, 0, sizeof v);
    // 12000000 is also the default that on_capture_start uses when this slot reads 0.
    wr32(v, 12000000);
    set_param(kPModFreq, v, 4);
    wr32(v, FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4);
    set_param(kPFormat, v, 4);
    wr32(v, 30);
    set_param(kPRate, v, 4);
    std::memset(v, 0, sizeof v);
    // Written as 16 bits in a 4-byte slot. The memset keeps the upper bytes 0, and
    // on_capture_start masks the value to 16 bits anyway.
    wr16(v, 500);
    set_param(kPIntg, v, 4);
    std::memset(v, 0, sizeof v);
    // A zero HDR integration makes on_capture_start render without HDR.
    set_param(kPHdrIntg, v, 2);
    set_param(kPSysCalib, v, 18); // no system calibration: valid byte 0

    // Sensor registers with recognisable contents; the host sets bits 4
    // and 5 of the four modulation registers.
    set_reg(kEpcRegTarget, kEpcRegMode, out_mode);
    // All four values have bits 4 and 5 clear, so those bits read as set only after the host
    // writes them.
    set_reg(kEpcRegTarget, 34, 0x0101);
    set_reg(kEpcRegTarget, 37, 0x0242);
    set_reg(kEpcRegTarget, 40, 0x0F0F);
    set_reg(kEpcRegTarget, 43, 0x8000);
}

vzt::synth::Scene EpcCamera::scene(uint32_t w, uint32_t h) const
{
    // sx and sy are full-sensor pixels per output pixel. Output pixel 0 is centred at full-sensor
    // (sx - 1) / 2. Example: w 160 gives sx 2, so the centre is at x 0.5, the distance is d_mm +
    // 0.5 gx, and the slope is 2 gx per output pixel.
    const double sx = 320.0 / w, sy = 240.0 / h;
    vzt::synth::Scene s = vzt::synth::Scene::plane(w, h, d_mm_ + gx_ * (sx - 1) / 2 + gy_ * (sy - 1) / 2,
                                                   amp_, gx_ * sx, gy_ * sy);
    return s;
}

void EpcCamera::store_calibration(const vzt::Buf &param_file, uint32_t ts)
{
    Flash &fl = flash(3);
    fl.valid = true;
    // The flash holds the whole package, and the parameter reports its first 18 bytes, so the two
    // always agree.
    fl.bytes = epc_package(param_file, ts);
    set_param(kPCalib, fl.bytes.data(), 18);
}

void EpcCamera::drop_calibration()
{
    // Resetting to a default Flash clears both the valid flag and the bytes.
    flash(3) = Flash{};
    const uint8_t none[18] = {};
    set_param(kPCalib, none, 18);
}

uint32_t EpcCamera::param_u32(uint8_t id, uint32_t dflt) const
{
    uint8_t len, v[18];
    if (!param(id, &len, v) || len == 0)
        return dflt;
    // The slot's stored length picks the width: 4 or more bytes read 32 bits, 2 or 3 bytes read 16
    // bits, 1 byte reads the byte. A missing or empty slot gives dflt.
    return len >= 4 ? rd32(v) : len >= 2 ? rd16(v) : v[0];
}

void EpcCamera::frame_size(uint32_t *w, uint32_t *h) const
{
    // The fixed binned output ignores the ROI.
    if (binned_) {
        *w = 160, *h = 60;
        return;
    }
    uint8_t len, v[18];
    // A ROI needs 9 bytes: row start and end, column start and end (16 bits each), then a binning
    // code. Anything shorter means the full sensor.
    if (!param(kPRoi, &len, v) || len < 9) {
        *w = 320, *h = 240;
        return;
    }
    // Right shifts for width and height, indexed by binning code. Code 4 halves the width and
    // quarters the height, and any code above 4 means no binning.
    static const uint8_t shift[5][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {1, 2}};
    const uint8_t b = v[8] <= 4 ? v[8] : 0;
    // Ends are inclusive. Example: rows 0..239 and cols 0..319 with code 4 give 320 >> 1 = 160 by
    // 240 >> 2 = 60. An end below its start wraps around the unsigned subtraction and is clamped
    // to 320 or 240.
    const uint32_t rows = (uint32_t)rd16(v + 2) - rd16(v) + 1, cols = (uint32_t)rd16(v + 6) - rd16(v + 4) + 1;
    *w = std::min<uint32_t>(cols, 320) >> shift[b][0];
    *h = std::min<uint32_t>(rows, 240) >> shift[b][1];
}

void EpcCamera::on_capture_start()
{
    // In data-upload mode, Camera::command has already queued the package frames through
    // data_on_capture_start before calling this.
    if (data_up_mode()) {
        // The package goes out once, a frame at a time, slowly enough that
        // a busy host takes each frame by itself (the fetch keeps only the
        // frame it asked for).
        set_repeat(false);
        set_fps(10);
        return;
    }
    // Each start renders afresh, so frames from an earlier start with other parameters never go
    // out.
    clear_frames();
    rendered_.clear();
    uint32_t w, h;
    frame_size(&w, &h);
    const vzt::synth::Scene s = scene(w, h);
    vzt::synth::EpcLayout l;
    l.format = (uint16_t)(param_u32(kPFormat, FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4) & 0x7F);
    l.binned = binned_;
    const uint32_t intg = param_u32(kPIntg, 500) & 0xFFFF;
    const uint32_t hdr = param_u32(kPHdrIntg, 0) & 0xFFFF;
    l.hdr = hdr != 0;
    // Example: intg 500 and hdr 125 give a gain of 0.25. An hdr of 800 is capped at 1.0, and intg
    // 0 also gives 1.0.
    l.hdr_gain = intg ? std::min(1.0, (double)hdr / intg) : 1.0;
    // Works on a copy, so dropping per-pixel vectors leaves the test's error untouched.
    vzt::synth::CameraError e = error;
    // Example: 320 x 240 vectors with a 160 x 60 output are dropped, and the frames render without
    // per-pixel error.
    if (!e.slope.empty() && e.slope.size() != (size_t)w * h)
        e.slope.clear(), e.offset.clear(); // per-pixel errors of the full sensor only
    cap_ = vzt::synth::Capture{};
    cap_.freq = param_u32(kPModFreq, 12000000);
    if (!cap_.freq) // a camera that reports no frequency runs at its default
        cap_.freq = 12000000;
    cap_.tcb = tcb, cap_.tib = tib;
    cap_.fps = param_u32(kPRate, 30);
    cap_.noise = noise;
    // At least one frame is rendered even when frames_per_start is 0. Each frame has its own seed,
    // so noise differs between frames.
    for (unsigned k = 0; k < std::max(1u, frames_per_start); k++) {
        cap_.seed = k + 1;
        cap_.frame_idx = (uint16_t)k;
        rendered_.push_back(vzt::synth::epc_frame(s, e, l, cap_));
        const vzt::synth::EpcFrame &f = rendered_.back();
        Frame fr;
        fr.format = l.format;
        // The info block holds width, height, both temperatures and the packed time, 12 bytes in
        // all. frame_next copies it into every chunk header.
        wr16(fr.info.data(), (uint16_t)w);
        wr16(fr.info.data() + 2, (uint16_t)h);
        wr16(fr.info.data() + 4, (uint16_t)tcb);
        wr16(fr.info.data() + 6, (uint16_t)tib);
        wr32(fr.info.data() + 8, packed_time_now());
        fr.data.assign(f.bytes(), f.bytes() + f.size());
        queue_frame(fr);
    }
    // With repeat on, frame_next puts each sent frame back on the queue, so the rendered frames
    // cycle until the stop.
    set_repeat(true);
    set_fps(cap_.fps ? cap_.fps : 30);
}

} // namespace emucam
