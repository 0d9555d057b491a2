// Builds calibration parameter files and lens model files byte by byte from
// their published layouts (header, checksums, block types 1/3/4/5/6, old
// and current framing), sharing no code with the library. Every field can be
// overridden to make broken files.
#ifndef VZ_CALIB_FILE_BUILDER_H
#define VZ_CALIB_FILE_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vzt {

using Buf = std::vector<uint8_t>;

// Fletcher-16 (mod 255), seed low byte = sum1, high byte = sum2.
uint16_t fletcher16(const uint8_t *p, size_t n, uint16_t seed = 0);

// Little-endian appenders.
struct LE {
    Buf b;
    LE &u8(uint8_t v);
    LE &i8(int8_t v) { return u8((uint8_t)v); }
    LE &u16(uint16_t v);
    LE &i16(int16_t v) { return u16((uint16_t)v); }
    LE &u32(uint32_t v);
    LE &i32(int32_t v) { return u32((uint32_t)v); }
    LE &f32(float v);
    LE &f64(double v);
    LE &raw(const Buf &v);
    LE &zeros(size_t n);
};

// DRNU block description (block offsets 5..41, and 42..89 for data version
// 142 and later).
struct DrnuDesc {
    uint32_t freq = 60000000;
    uint32_t f9 = 0;
    uint32_t f13 = 0; // reference distance (float cm) for old data versions
    uint32_t intg = 500;
    int16_t t1 = 350, t2 = 360;
    int8_t nref = 1;
    uint8_t fps = 15, flag1 = 0, flag2 = 0, flag3 = 0;
    uint32_t w = 4, h = 2, scale = 30000;
    double cx = 2, cy = 1, fx = 100, fy = 100; // extended description
};
// 37 bytes, or 85 with the extended description.
Buf drnu_desc(const DrnuDesc &d, bool extended);

// Data of a type 1 block: description, then n records of 20 + 2*w*h bytes.
struct DrnuRecord {
    int32_t ref_um = 1000000;
    uint8_t ns = 0, nf = 0, nc = 0;
    std::vector<uint16_t> phase; // w*h values
};
Buf drnu_ref_data(const DrnuDesc &d, bool extended, const std::vector<DrnuRecord> &recs);
// Data of a type 3 block: description, 48-byte result description (wig:
// the four wiggle floats amplitude, omega, phase, offset, or zeros), table.
Buf drnu_table_data(const DrnuDesc &d, bool extended, int32_t gscale, int32_t goffset,
                    const std::vector<float> &table, const float *wig = nullptr);

// Temperature block description (block offsets 5..29).
struct TempDesc {
    uint16_t f5 = 0;
    uint32_t freq = 60000000;
    uint32_t f11 = 0;
    int16_t tenv = 250;
    std::optional<uint16_t> count; // default: the number of samples / coefficients
    uint8_t fps = 15;
    uint16_t roi[4] = {0, 239, 0, 319};
    uint16_t intg = 500;
};
struct TempSample {
    uint16_t intg, fps;
    int16_t tcb, tib;
    uint32_t phase;
};
Buf temp_sample_data(const TempDesc &d, const std::vector<TempSample> &s); // type 5
Buf temp_coef_data(const TempDesc &d, const std::vector<float> &coef);     // type 6

// Binary lens model: the whole 225-byte header and arrays, its own 5-byte
// {type, size} head included (as a type 4 block it is the block itself).
struct LensModel {
    uint8_t type = 4;
    float cx = 160, cy = 120, fx = 200, fy = 200;
    float dcoef[16] = {};
    uint32_t w = 4, h = 2;
    uint8_t n_dcoef = 5;
    std::vector<float> grad, reflect;
    std::optional<uint32_t> n_grad, n_reflect, size; // override the derived fields
};
Buf lens_model_bytes(const LensModel &m);

class CalibFileBuilder {
public:
    uint8_t ver = 140;
    uint32_t ts = 1700000000;
    uint8_t data_ver = 142;
    std::string name; // empty: lens range not checked
    double cx = 160, cy = 120, fx = 200, fy = 200;
    double dcoef[5] = {0.1, -0.2, 0.001, 0.002, 0.05};
    uint32_t img_w = 320, img_h = 240;
    uint32_t pkg_ts = 1700000001;
    std::optional<std::string> magic;        // 4 bytes; default by version
    std::optional<uint16_t> hdr_cksum, blk_cksum;
    std::optional<uint32_t> blk_cnt, blk_size;

    // Current framing: 5-byte {type, data size} + data.
    CalibFileBuilder &block(uint8_t type, const Buf &data);
    // A block given whole, framing included (a lens model as type 4).
    CalibFileBuilder &framed(const Buf &bytes);
    // Old framing: 42-byte unit header (type 1, description at 1..37, data
    // size at 22..25) + data.
    CalibFileBuilder &unit(const DrnuDesc &d, const Buf &data, uint8_t unit_type = 1);

    Buf build() const;
    void write(const std::string &path) const;

    std::vector<Buf> blocks; // framed blocks in file order
};

void write_bytes(const std::string &path, const Buf &b);

} // namespace vzt

#endif
