// IMX570 calibration on hostile parameter files: the loader, the single and
// the pair mount cut to a working window, the temperature correction and
// the distance kernels that use the result.
//
// Input: 16 control bytes (below), then a calibration parameter file, which
// is used as given and with its checksums and total size made right (so
// mutations reach the blocks). Properties:
//  - the calibrated frequency list stays within its capacity, and a loaded
//    block's frequency has a range the driver can use;
//  - a mount gives 1 with whole tables of the working window (every entry
//    read here, so AddressSanitizer sees a short one), or -1 with nothing
//    mounted and the default scale and offset;
//  - the temperature correction is finite at any temperature;
//  - every kernel writes exactly its image, and the scalar and the SSE4.1
//    paths agree to the bit.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "algo/vz_cpu.h"
#include "core/vz_stream.h"
#include "drv/vz_imx.h"
#include "drv/vz_imx_dist.h"
#include "fuzz_util.h"

namespace {

// Control bytes.
struct Ctl {
    uint8_t flags;      // bit 0 frequency mode, 1 offset switch, 2 temperature switch,
                        // 3 start at 0 (mount picks the first), 4-5 binning
    uint8_t pick0, pick1; // entries of the calibrated list for freq0, freq1 (0: single)
    uint8_t roi;        // start row (low nibble) and column (high nibble)
    int16_t tcb, tib;   // 0.1 degC
    uint16_t intg, sw_ver;
    int16_t offset_mm, scale_x1000;
    uint8_t fps, seed;
};
constexpr size_t k_ctl = 16;
// Kernels run on windows up to this many pixels (the mount on any size).
constexpr uint64_t k_kernel_px = 4096;

volatile float g_sink;

Ctl parse(const uint8_t *p)
{
    Ctl c;
    c.flags = p[0];
    c.pick0 = p[1];
    c.pick1 = p[2];
    c.roi = p[3];
    c.tcb = (int16_t)(p[4] | p[5] << 8);
    c.tib = (int16_t)(p[6] | p[7] << 8);
    c.intg = (uint16_t)(p[8] | p[9] << 8);
    c.sw_ver = (uint16_t)(p[10] | p[11] << 8);
    c.offset_mm = (int16_t)(p[12] | (p[13] & 0x0F) << 8);
    c.scale_x1000 = (int16_t)(500 + (p[13] >> 4) * 100);
    c.fps = p[14];
    c.seed = p[15];
    return c;
}

struct Rig {
    vezor_dev_t dev;
    vezor_drv_t row;
    imx_priv_t *pv;

    Rig(const Ctl &c, const char *path)
    {
        memset(&dev, 0, sizeof dev);
        strcpy(dev.product, "VZ-Q570V4-F");
        dev.version.ver.sw_ver = c.sw_ver;
        pv = (imx_priv_t *)calloc(1, sizeof(imx_priv_t));
        row = vezor_drv_t{"SONY IMX570 driver", "Q570V4", nullptr, &dev, pv};
        pv->work_w = 640;
        pv->work_h = 480;
        pv->f_param_scale = 1.0f;
        pv->f_en_temp_calib = (c.flags >> 2) & 1;
        pv->temp_coef_freq_mode = c.flags & 1;
        pv->f_en_offset = (c.flags >> 1) & 1;
        pv->f_param_offset_mm = c.offset_mm;
        pv->f_param_scale = c.scale_x1000 / 1000.0f;
        pv->temp_cb = c.tcb;
        pv->temp_ib = c.tib;
        pv->intg_time = c.intg;
        pv->fps = c.fps;
        strncpy(pv->param_name, path, sizeof pv->param_name - 1);
        pv->calib_file_valid = 1;
        if (!imx_calc_model_alloc(&row))
            abort();
        imx_calc_temp_model_default(&row);
    }
    ~Rig()
    {
        imx_calc_model_free(&row);
        vezor_param_len_unload((vezor_param_len_bin_t *)pv->lens_model);
        free(pv);
    }
    void set_freq(uint32_t f0, uint32_t f1)
    {
        pv->freq0 = f0;
        pv->freq1 = f1;
        pv->dual_freq = f1 != 0;
        pv->unamb_range = imx_unamb_range_mm(f0);
        pv->unamb_range0 = f1 ? imx_unamb_range_mm(f0) : 0;
        pv->unamb_range1 = imx_unamb_range_mm(f1);
    }
};

uint32_t next(uint32_t &s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The kernels at every calibration level and layout, scalar against SSE4.1.
void check_kernels(Rig &r, uint32_t seed)
{
    imx_priv_t *pv = r.pv;
    const uint32_t w = pv->work_w, h = pv->work_h;
    const uint64_t n = (uint64_t)w * h;
    if (n == 0 || n > k_kernel_px || n % 4)
        return;
    const uint32_t meta = seed & 31;
    // Room for the largest layout: four DCS planes of 2 n bytes.
    std::vector<uint8_t> src((size_t)(4 * (2 * n + meta)));
    uint32_t s = seed | 1;
    for (uint8_t &b : src)
        b = (uint8_t)next(s);
    typedef uint32_t (*Kernel)(vezor_drv_t *, uint16_t *, uint32_t *, const uint8_t *, uint32_t,
                               int32_t, int32_t, uint32_t);
    static const Kernel kernels[3] = {imx_calc_dist_calib_none, imx_calc_dist_calib_simple_sincor,
                                      imx_calc_dist_calib_drnu};
    static const uint32_t codes[5] = {0x004, 0x602, 0x704, 0x804, 0x008};
    const bool sse = vz_cpu_sse41();
    for (Kernel k : kernels) {
        for (uint32_t code : codes) {
            std::vector<uint16_t> d[2];
            std::vector<uint32_t> a[2];
            uint32_t rc[2] = {0, 0};
            for (int path = 0; path < (sse ? 2 : 1); path++) {
                imx_dist_force_path(path + 1);
                // Exact-size images: a write past them shows.
                d[path].assign((size_t)n, 0xA5A5);
                a[path].assign((size_t)n, 0xA5A5A5A5u);
                rc[path] = k(&r.row, d[path].data(), a[path].data(), src.data(), meta,
                             (int32_t)w, (int32_t)h, code);
            }
            imx_dist_force_path(0);
            if (sse && (rc[0] != rc[1] || d[0] != d[1] || a[0] != a[1]))
                abort();
        }
    }
}

void check_temp(Rig &r)
{
    const int16_t temps[4][2] = {{r.pv->temp_cb, r.pv->temp_ib}, {-32768, 32767}, {32767, -32768},
                                 {199, 200}};
    const int16_t cb = r.pv->temp_cb, ib = r.pv->temp_ib;
    for (const auto &t : temps) {
        r.pv->temp_cb = t[0];
        r.pv->temp_ib = t[1];
        for (int slot = 0; slot < 2; slot++)
            if (!std::isfinite(_imx_calc_get_temp_corr_phase(r.pv, slot)))
                abort();
    }
    r.pv->temp_cb = cb;
    r.pv->temp_ib = ib;
}

// A mount's result and what it leaves.
void check_mount(Rig &r, bool pair)
{
    imx_priv_t *pv = r.pv;
    const imx_calc_model_t *m = pv->calc_model;
    const int rc = pair ? imx_calc_mount_calib_ex(&r.row, 1) : imx_calc_mount_calib(&r.row);
    if (rc == -1) {
        if (pv->calib_mounted || m->drnu_tbl[0] || m->drnu_tbl[1] || m->drnu_payload ||
            m->scale_um[0] != 1000 || m->scale_um[1] != 1000 || m->offset_mm[0] ||
            m->offset_mm[1])
            abort();
        return;
    }
    if (rc != 1 || !pv->calib_mounted || m->drnu_payload)
        abort();
    float s = 0;
    for (int k = 0; k < (pair ? 2 : 1); k++) {
        const float *t = m->drnu_tbl[k];
        if (!t || m->tbl_w[k] != pv->work_w || m->tbl_h[k] != pv->work_h)
            abort();
        const uint64_t cnt = 2ull * pv->work_w * pv->work_h;
        for (uint64_t i = 0; i < cnt; i++)
            s += t[i];
    }
    g_sink = s;
    if (!imx_calc_calib_match(&r.row))
        abort();
}

void run(const Ctl &c, const char *path)
{
    Rig r(c, path);
    imx_priv_t *pv = r.pv;
    vezor_param_t hdr;
    // What the file offers: its calibrated frequencies and first block.
    const bool any = _cal_load_calib_data(&r.row, 0, &hdr);
    if (pv->calib_freq_cnt > IMX_CALIB_FREQ_MAX)
        abort();
    const imx_calc_model_t *m = pv->calc_model;
    if (any && (!m->drnu_payload || imx_unamb_range_mm(m->drnu_desc.freq) == 0))
        abort();
    if (any && m->drnu_payload_len)
        g_sink = m->drnu_payload[m->drnu_payload_len - 1];
    uint32_t w = any ? m->drnu_desc.w : 640, h = any ? m->drnu_desc.h : 480;
    imx_calc_unmount_calib(&r.row);
    check_temp(r);

    const uint32_t cnt = pv->calib_freq_cnt;
    uint32_t f0 = cnt ? pv->calib_freqs[c.pick0 % cnt] : 120000000;
    const uint32_t f1 = cnt && c.pick1 ? pv->calib_freqs[c.pick1 % cnt] : 0;
    if (c.flags & 0x08)
        f0 = 0; // the mount takes the first calibrated frequency
    r.set_freq(f0, 0);
    const uint32_t bin = (c.flags >> 4) & 3;
    pv->work_w = (uint16_t)(w >> bin ? w >> bin : 1);
    pv->work_h = (uint16_t)(h >> bin ? h >> bin : 1);
    pv->roi_row = c.roi & 0x0F;
    pv->roi_col = c.roi >> 4;

    check_mount(r, false);
    r.set_freq(pv->freq0, pv->freq1); // the mount may have chosen freq0
    check_temp(r);
    check_kernels(r, c.seed * 2654435761u);
    imx_calc_unmount_calib(&r.row);
    if (f1 && pv->freq0) {
        r.set_freq(pv->freq0, f1);
        check_mount(r, true);
        r.set_freq(pv->freq0, pv->freq1);
        check_temp(r);
        check_kernels(r, c.seed * 40503u + 7);
        imx_calc_unmount_calib(&r.row);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < k_ctl || size > 65536)
        return 0;
    const Ctl c = parse(data);
    char path[] = "/tmp/vzfuzz_imx_calib.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    close(fd);
    // An exact-size copy of the file part, so an overread of it shows.
    std::vector<uint8_t> in(data + k_ctl, data + size);
    const size_t fsize = in.size();
    if (write_file(path, in.data(), fsize))
        run(c, path);
    if (fsize >= 1202) {
        fix_calib_checksums(in);
        if (write_file(path, in.data(), fsize))
            run(c, path);
    }
    unlink(path);
    return 0;
}
