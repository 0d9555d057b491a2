/*
 * Gives the emulated camera a second personality with a 640 x 480 capability, and builds the
 * inputs its tests feed through the stream: sensor meta bytes that carry an integration time,
 * frames whose info block and meta length end up in the stream header, and a calibration file with
 * one table per frequency. The constructor seeds the identity and capture parameters once. Later
 * host writes arrive through Camera::command, which calls on_param_set after each stored item, and
 * that keeps parameters 1 and 21 in step.
 */
#include "emucam_imx.h"

#include <cstring>

#include "scene_imx.h"

namespace emucam {

ImxCamera::ImxCamera(const char *product, uint16_t sw_ver)
{
    set_param(2, "Emucam", 6); // vendor
    set_param(3, product, (uint8_t)std::strlen(product));
    // Stored as four 16-bit words, so the slot holds 8 bytes.
    const uint16_t ver[4] = {1, sw_ver, 0, 0}; // hw, sw, sw2, hw2
    set_param(6, ver, 8);
    const uint16_t chip[3] = {1, 57, 3}; // part, chip id, wafer id
    set_param(7, chip, 6);
    const uint16_t cap[6] = {640, 480, 2, 30, 1000, 0};
    set_param(4, cap, 12);
    // The second word stays 0, so parameter 1 gets 4 bytes and the pair parameter 21 gets the
    // frequency followed by a zero.
    const uint32_t f[2] = {120000000, 0};
    set_param(1, f, 4);
    set_param(21, f, 8);
    const uint32_t fmt = 16, fps = 30;
    set_param(10, &fmt, 4);
    set_param(12, &fps, 4);
}

void ImxCamera::set_lens(const float v[9])
{
    // The nine floats are split across three slots: 16, 16 and 4 bytes.
    set_param(22, v, 16);
    set_param(kParamLensD03, v + 4, 16);
    set_param(kParamLensD4, v + 8, 4);
}

// The single frequency and the first of the pair are one setting.
void ImxCamera::on_param_set(uint8_t id)
{
    uint8_t len, v[18];
    // set_param does not call on_param_set, so the two branches cannot trigger each other in a
    // loop.
    if (id == 1 && param(1, &len, v)) {
        const uint32_t pair[2] = {rd32(v), 0};
        set_param(21, pair, 8);
    } else if (id == 21 && param(21, &len, v)) {
        set_param(1, v, 4);
    }
}

std::vector<uint8_t> imx_meta(uint32_t size, uint32_t intg_us, uint16_t version)
{
    std::vector<uint8_t> m(size);
    // Every byte gets a position-dependent filler first. Only the version bytes and register bytes
    // written afterwards carry meaning.
    for (uint32_t i = 0; i < size; i++)
        m[i] = (uint8_t)(0x3C ^ i);
    // The version's upper 8 bits go to byte 16, and its low nibble goes to the high nibble of byte
    // 19, keeping that byte's low nibble. For 0x456, byte 16 is 0x45 and byte 19's high nibble is
    // 6.
    m[16] = (uint8_t)(version >> 4);
    m[19] = (uint8_t)((version & 0xF) << 4 | (m[19] & 0xF));
    // The sensor counts 120 clocks per microsecond; the register holds the
    // count of the exposure less its first microsecond, mid-way.
    const uint32_t reg = (intg_us - 1) * 120 + 60;
    const size_t at = (version == 0x456 || version == 0x556) ? 367 : 287;
    // The register is written most significant byte first, one byte every third position: at,
    // at+3, at+6 and at+9.
    for (int k = 0; k < 4; k++)
        m[at + 3 * k] = (uint8_t)(reg >> (24 - 8 * k));
    return m;
}

Frame imx_frame(uint16_t fmt, uint16_t w, uint16_t h, int16_t cb, int16_t ib,
                const std::vector<uint8_t> &meta_bytes, uint32_t payload)
{
    Frame f;
    f.format = fmt;
    wr16(f.info.data(), w);
    wr16(f.info.data() + 2, h);
    wr16(f.info.data() + 4, (uint16_t)cb);
    wr16(f.info.data() + 6, (uint16_t)ib);
    f.data = meta_bytes;
    // The payload is zeros after the meta bytes, and f.meta records the meta length. frame_next
    // writes that length into each chunk header in place of a checksum.
    f.data.resize(meta_bytes.size() + payload, 0);
    f.meta = (uint32_t)meta_bytes.size();
    return f;
}

} // namespace emucam

namespace vzt {

Buf imx_calib_file(const std::vector<uint32_t> &freqs, uint32_t pkg_ts, double cx, double fx)
{
    CalibFileBuilder b;
    b.img_w = 640, b.img_h = 480;
    b.cx = cx, b.cy = 240, b.fx = fx, b.fy = fx;
    b.pkg_ts = pkg_ts;
    const uint32_t w = 640, h = 480;
    // The table has two planes of w * h values. The first plane is set to 1 and the second stays
    // 0, and the same table serves every frequency.
    std::vector<float> t(2 * (size_t)w * h, 0.0f);
    std::fill(t.begin(), t.begin() + (ptrdiff_t)(w * h), 1.0f);
    for (uint32_t f : freqs) {
        const DrnuDesc d = synth::imx_drnu_desc(f, w, h, 350, 360, 30);
        b.block(3, drnu_table_data(d, true, 1000, 0, t));
    }
    return b.build();
}

} // namespace vzt
