/*
 * Serializes calibration files in little-endian order through the LE appender. The free functions
 * turn descriptions, records, tables and lens models into block data. CalibFileBuilder frames
 * those blocks, keeps them in file order and puts a 1202-byte header in front of them in build().
 * The header carries two Fletcher-16 sums, one over its own bytes and one chained over all blocks,
 * so every block must be added before build() runs. Any optional field that is set replaces the
 * value build() would derive.
 */
#include "calib_file_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vzt {

// Each byte is added into sum1 and sum1 into sum2, both mod 255. The seed is split back into the
// two sums, so passing a previous result as seed continues the run: summing two buffers in turn
// equals one pass over their concatenation.
uint16_t fletcher16(const uint8_t *p, size_t n, uint16_t seed)
{
    uint32_t s1 = seed & 0xFF, s2 = seed >> 8;
    for (size_t i = 0; i < n; i++) {
        s1 = (s1 + p[i]) % 255;
        s2 = (s2 + s1) % 255;
    }
    return (uint16_t)(s2 << 8 | s1);
}

LE &LE::u8(uint8_t v)
{
    b.push_back(v);
    return *this;
}
// Low byte first: u16(0x1234) appends 0x34 then 0x12. u32 and f64 are built from this, so every
// multi-byte value comes out little-endian.
LE &LE::u16(uint16_t v) { return u8((uint8_t)v).u8((uint8_t)(v >> 8)); }
LE &LE::u32(uint32_t v) { return u16((uint16_t)v).u16((uint16_t)(v >> 16)); }
LE &LE::f32(float v)
{
    // The float's bit pattern is copied through memcpy, not converted to an integer value.
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u32(u);
}
LE &LE::f64(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u32((uint32_t)u).u32((uint32_t)(u >> 32));
}
LE &LE::raw(const Buf &v)
{
    b.insert(b.end(), v.begin(), v.end());
    return *this;
}
LE &LE::zeros(size_t n)
{
    b.insert(b.end(), n, 0);
    return *this;
}

// The short form is 37 bytes: four u32 (16), two i16 (4), nref and the rate and flag bytes (5),
// then w, h and scale (12). The extended form adds 7 zeros, four doubles (32) and 9 zeros, which
// is 48 bytes more.
Buf drnu_desc(const DrnuDesc &d, bool extended)
{
    LE o;
    o.u32(d.freq).u32(d.f9).u32(d.f13).u32(d.intg).i16(d.t1).i16(d.t2).i8(d.nref);
    o.u8(d.fps).u8(d.flag1).u8(d.flag2).u8(d.flag3).u32(d.w).u32(d.h).u32(d.scale);
    if (extended)
        o.zeros(7).f64(d.cx).f64(d.cy).f64(d.fx).f64(d.fy).zeros(9);
    return o.b;
}

Buf drnu_ref_data(const DrnuDesc &d, bool extended, const std::vector<DrnuRecord> &recs)
{
    LE o;
    o.raw(drnu_desc(d, extended));
    for (auto &r : recs) {
        // Each record has a 4 + 9 + 3 + 4 = 20-byte head, then two bytes per phase value. The
        // vector's length is written as given.
        o.i32(r.ref_um).zeros(9).u8(r.ns).u8(r.nf).u8(r.nc).zeros(4);
        for (uint16_t v : r.phase)
            o.u16(v);
    }
    return o.b;
}

Buf drnu_table_data(const DrnuDesc &d, bool extended, int32_t gscale, int32_t goffset,
                    const std::vector<float> &table, const float *wig)
{
    LE o;
    // gscale and goffset (8 bytes), four wiggle floats (16) and 24 zeros make the 48-byte result
    // description. A null wig writes zeros.
    o.raw(drnu_desc(d, extended)).i32(gscale).i32(goffset);
    for (int k = 0; k < 4; k++)
        o.f32(wig ? wig[k] : 0.0f);
    o.zeros(24);
    for (float v : table)
        o.f32(v);
    return o.b;
}

static void temp_desc(LE &o, const TempDesc &d, size_t n)
{
    // The description is 25 bytes. The count is n unless d.count is set, so a count that disagrees
    // with the data can be written on purpose.
    o.u16(d.f5).u32(d.freq).u32(d.f11).i16(d.tenv).u16(d.count ? *d.count : (uint16_t)n).u8(d.fps);
    for (uint16_t v : d.roi)
        o.u16(v);
    o.u16(d.intg);
}

Buf temp_sample_data(const TempDesc &d, const std::vector<TempSample> &s)
{
    LE o;
    temp_desc(o, d, s.size());
    for (auto &x : s)
        o.u16(x.intg).u16(x.fps).i16(x.tcb).i16(x.tib).u32(x.phase);
    return o.b;
}

Buf temp_coef_data(const TempDesc &d, const std::vector<float> &coef)
{
    LE o;
    temp_desc(o, d, coef.size());
    for (float v : coef)
        o.f32(v);
    return o.b;
}

Buf lens_model_bytes(const LensModel &m)
{
    const uint32_t ng = m.n_grad ? *m.n_grad : (uint32_t)m.grad.size();
    const uint32_t nr = m.n_reflect ? *m.n_reflect : (uint32_t)m.reflect.size();
    // size counts everything after the 5-byte {type, size} head: 220 fixed bytes plus 4 per float.
    // For example, 3 gradient and 2 reflection values give 240.
    const uint32_t size = m.size ? *m.size : 220 + 4 * (uint32_t)(m.grad.size() + m.reflect.size());
    LE o;
    o.u8(m.type).u32(size).zeros(64).f32(m.cx).f32(m.cy).f32(m.fx).f32(m.fy);
    for (float v : m.dcoef)
        o.f32(v);
    o.u32(m.w).u32(m.h).u8(m.n_dcoef).zeros(11).u32(ng).u32(nr).zeros(48);
    for (float v : m.grad)
        o.f32(v);
    for (float v : m.reflect)
        o.f32(v);
    return o.b;
}

CalibFileBuilder &CalibFileBuilder::block(uint8_t type, const Buf &data)
{
    LE o;
    o.u8(type).u32((uint32_t)data.size()).raw(data);
    blocks.push_back(o.b);
    return *this;
}

CalibFileBuilder &CalibFileBuilder::framed(const Buf &bytes)
{
    blocks.push_back(bytes);
    return *this;
}

CalibFileBuilder &CalibFileBuilder::unit(const DrnuDesc &d, const Buf &data, uint8_t unit_type)
{
    LE o;
    // The type byte, the 37-byte short description and 4 zeros make the 42-byte unit header. Unit
    // offset 22 is description offset 21.
    o.u8(unit_type).raw(drnu_desc(d, false)).zeros(4);
    const uint32_t n = (uint32_t)data.size();
    for (int i = 0; i < 4; i++)
        o.b[22 + i] = (uint8_t)(n >> (8 * i)); // over the frame rate and flag bytes
    o.raw(data);
    blocks.push_back(o.b);
    return *this;
}

Buf CalibFileBuilder::build() const
{
    // ver >= 140 selects the current layout, with the VZP1 magic and the real block size and
    // checksum by default. Older versions get another magic and zero in both block fields.
    const bool current = ver >= 140;
    LE h;
    h.u8(ver).u32(ts);
    std::string mg = magic ? *magic : (current ? std::string("VZP1") : std::string("\xE8\x03\x00\x00", 4));
    if (mg.size() != 4)
        throw std::invalid_argument("magic is 4 bytes");
    for (char c : mg)
        h.u8((uint8_t)c);
    // Bytes 18..19 are written as zero here and patched with the header checksum once everything
    // it covers is in place.
    h.zeros(4).u8(data_ver).zeros(4).u16(0);
    Buf nm(64, 0);
    // Names longer than 64 bytes are cut, and shorter ones are zero-padded.
    std::memcpy(nm.data(), name.data(), std::min<size_t>(name.size(), 64));
    h.raw(nm).f64(cx).f64(cy).f64(fx).f64(fy);
    for (double d : dcoef)
        h.f64(d);
    h.u32(img_w).u32(img_h);
    for (int i = 0; i < 1024; i++)
        h.u8((uint8_t)(i * 7 + 3)); // uninterpreted, but under the header checksum
    // The size and checksum run over the framed blocks in file order, each block's sum seeded with
    // the previous result.
    uint32_t total = 0;
    uint16_t ck = 0;
    for (auto &b : blocks) {
        total += (uint32_t)b.size();
        ck = fletcher16(b.data(), b.size(), ck);
    }
    h.u32(pkg_ts).u32(blk_cnt ? *blk_cnt : (uint32_t)blocks.size());
    h.u32(blk_size ? *blk_size : (current ? total : 0));
    h.u16(blk_cksum ? *blk_cksum : (current ? ck : 0));
    // The checksum covers bytes 20..1187, from the name through the filler. Version, time stamp,
    // magic and the fields at 1188..1201 lie outside it.
    const uint16_t hc = hdr_cksum ? *hdr_cksum : fletcher16(h.b.data() + 20, 1188 - 20);
    h.b[18] = (uint8_t)hc;
    h.b[19] = (uint8_t)(hc >> 8);
    for (auto &b : blocks)
        h.raw(b);
    return h.b;
}

void CalibFileBuilder::write(const std::string &path) const { write_bytes(path, build()); }

// A path that cannot be opened throws. An empty buffer still creates an empty file.
void write_bytes(const std::string &path, const Buf &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

} // namespace vzt
