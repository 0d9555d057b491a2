/*
 * Implements the scripted chip driver: every slot of fake_drv_ops reads its answer from, and notes
 * its call into, the one FakeDrv record g_drv, most of them as a formatted line in 'calls'.
 * FakeDrvRows resets that record and puts three rows in place of the registry for as long as it
 * lives. Tests therefore script g_drv after the rows exist and before the device core reaches the
 * driver.
 */
#include "vzt_fake_drv.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/vz_priv.h"
#include "drv/vz_drv_registry.h"

namespace vzt {

namespace {

// Shared by every row that uses fake_drv_ops; FakeDrvRows replaces it with a default record.
FakeDrv g_drv;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 128-byte buffer, so a longer line is cut short by vsnprintf rather than
// overrunning.
void note(const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_drv.calls.push_back(buf);
}

// Keeps the device in drv->dev whether or not init succeeds; the lens map is built only when init
// is also going to succeed.
bool d_init(vezor_drv_t *drv, vezor_dev_t *dev)
{
    note("init");
    drv->dev = dev;
    if (g_drv.init_ok && g_drv.build_lens_map) {
        vz_calib_len_param_t lp = {};
        // The centre sits in the middle of the 320 x 240 grid: (320 - 1) / 2 = 159.5 and (240 - 1)
        // / 2 = 119.5.
        lp.cx = 159.5;
        lp.cy = 119.5;
        lp.fx = lp.fy = 200.0;
        lp.img_w = 320;
        lp.img_h = 240;
        vz_calib_len_init_map(vz_priv_get_len_calib_handle(dev), &lp);
    }
    return g_drv.init_ok;
}
void d_uninit(vezor_drv_t *)
{
    // The hook runs before "uninit" is noted, so a hook that inspects 'calls' does not yet see
    // this call.
    if (g_drv.uninit_hook)
        g_drv.uninit_hook();
    note("uninit");
}
// Information straight from the descriptor, as a simple chip would give it.
bool d_frame_get_info(vezor_drv_t *, vezor_frame_info_t *info, const vz_frame_desc_t *desc,
                      const uint8_t *, uint32_t)
{
    // Zeroes the whole info so that only the five descriptor fields below carry values; the
    // payload bytes are never looked at.
    std::memset(static_cast<void *>(info), 0, sizeof *info);
    info->frame_size = desc->frame_size;
    info->frame_format = desc->frame_format;
    info->frame_idx = desc->frame_idx;
    info->width = desc->fmt.lo.width;
    info->height = desc->fmt.lo.height;
    return true;
}
int d_frame_decode(vezor_drv_t *, void *, uint32_t, uint32_t, const uint8_t *, uint32_t,
                   const vezor_frame_info_t *)
{
    return 0;
}
int d_need_data(vezor_drv_t *, uint8_t *, uint32_t bytes, uint32_t n, vezor_frame_info_t *)
{
    g_drv.need_data_seen.emplace_back(n, bytes);
    return g_drv.need_data_result;
}
int d_frame_raw_proc(vezor_drv_t *, uint8_t *, uint32_t bytes, uint32_t n, vezor_frame_info_t *)
{
    // Records the call before popping, so a call past the scripted answers is still seen and gets
    // 0; for example, results {1, -2} give 1, then -2, then 0.
    g_drv.raw_proc_seen.emplace_back(n, bytes);
    if (g_drv.raw_proc_results.empty())
        return 0;
    int r = g_drv.raw_proc_results.front();
    g_drv.raw_proc_results.pop_front();
    return r;
}
bool d_lens_param_get(vezor_drv_t *, vz_calib_len_param_t *out, uint32_t w, uint32_t h, uint32_t)
{
    // The size is recorded even when lens_ok is false, and then 'out' is left as the caller passed
    // it.
    g_drv.lens_sizes.emplace_back(w, h);
    if (g_drv.lens_ok)
        *out = g_drv.lens;
    return g_drv.lens_ok;
}
const vezor_param_len_bin_t *d_len_bin_param_get(vezor_drv_t *) { return g_drv.lens_bin; }
uint32_t d_calib_freq_list_get(vezor_drv_t *, uint32_t *list, uint32_t *count)
{
    // Reports what the test scripted, even more than the list holds.
    std::memcpy(list, g_drv.freqs, 37 * sizeof *list);
    *count = g_drv.n_freqs;
    // The return value and *count are the same scripted number.
    return g_drv.n_freqs;
}
int d_use_case_list(vezor_drv_t *, vezor_use_case_info_t *out, uint8_t n)
{
    note("use_case_list %u", (unsigned)n);
    // Copies min(use_cases.size(), n) entries; for example, 3 scripted use cases with n = 2 return
    // 2 and leave the third out.
    int k = 0;
    for (; k < (int)g_drv.use_cases.size() && k < n; k++)
        out[k] = g_drv.use_cases[(size_t)k];
    return k;
}
int d_use_case_set(vezor_drv_t *, int uid)
{
    note("use_case_set %d", uid);
    return g_drv.use_case_set_result;
}
// Leaves the output untouched and is not noted in 'calls'.
int d_use_case_get_cur(vezor_drv_t *, vezor_use_case_info_t *) { return 0; }
void d_on_cap_state(vezor_drv_t *, uint8_t started)
{
    note("cap_state %u", (unsigned)started);
    // The hook runs after "cap_state N" is noted, so it already sees this call in 'calls'.
    if (g_drv.cap_state_hook)
        g_drv.cap_state_hook(started);
}
void d_on_update_fps(vezor_drv_t *, uint32_t fps) { note("fps %u", fps); }
void d_on_update_intg_time(vezor_drv_t *, uint32_t v, uint8_t which)
{
    note("intg %u %u", v, (unsigned)which);
}
void d_on_update_frame_format(vezor_drv_t *, uint32_t f) { note("fmt %u", f); }
void d_on_update_mod_freq(vezor_drv_t *, uint32_t f0, uint32_t f1, uint32_t flag)
{
    note("freq %u %u %u", f0, f1, flag);
}
void d_on_update_ambient_light_coeff(vezor_drv_t *, uint16_t c) { note("alc %u", (unsigned)c); }
void d_on_update_roi(vezor_drv_t *, const vezor_param_roi_t *roi)
{
    note("roi %u %u %u %u %u", (unsigned)roi->scol, (unsigned)roi->srow, (unsigned)roi->ecol,
         (unsigned)roi->erow, (unsigned)roi->binning);
}
int d_calib_load(vezor_drv_t *, uint32_t a, uint32_t b, uint32_t c)
{
    note("calib_load %u %u %u", a, b, c);
    return g_drv.calib_load_result;
}
// These two return fixed values and are not noted.
int d_reserved0(vezor_drv_t *, uint32_t, uint32_t) { return 0; }
int d_reserved1(vezor_drv_t *) { return 1; }
bool d_filter_enable(vezor_drv_t *, vezor_filter_id_e id, const vezor_filter_args_u *args)
{
    // A null args pointer is noted as 0; enable and disable both answer filter_ok.
    note("filter_enable %d %u", (int)id, args ? (unsigned)args->raw : 0u);
    return g_drv.filter_ok;
}
bool d_filter_disable(vezor_drv_t *, vezor_filter_id_e id)
{
    note("filter_disable %d", (int)id);
    return g_drv.filter_ok;
}

// Positional initialisation: the entries must stay in the order of vezor_drv_ops_t's 24 slots.
const vezor_drv_ops_t fake_drv_ops = {
    d_init,
    d_uninit,
    d_frame_get_info,
    d_frame_decode,
    d_need_data,
    d_frame_raw_proc,
    d_lens_param_get,
    d_len_bin_param_get,
    d_calib_freq_list_get,
    d_use_case_list,
    d_use_case_set,
    d_use_case_get_cur,
    d_on_cap_state,
    d_on_update_fps,
    d_on_update_intg_time,
    d_on_update_frame_format,
    d_on_update_mod_freq,
    d_on_update_ambient_light_coeff,
    d_on_update_roi,
    d_calib_load,
    d_reserved0,
    d_reserved1,
    d_filter_enable,
    d_filter_disable,
};

// All 24 slots null, so the core can be run against a row that offers nothing.
const vezor_drv_ops_t empty_drv_ops = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

FakeDrv &fake_drv() { return g_drv; }

// The rows refer to the tables by address; the two trailing fields of each row are left null.
FakeDrvRows::FakeDrvRows()
    : rows_{{"test chip driver", "T1", &fake_drv_ops, nullptr, nullptr},
            {"empty driver", "T0", &empty_drv_ops, nullptr, nullptr},
            {"TI OP8241 chip driver", "K0", &ti_drv_ops, nullptr, nullptr}}
{
    // Resets the scripted driver before the rows become visible, so every test starts from default
    // answers.
    g_drv = FakeDrv();
    vz_drv_set_rows_for_test(rows_, 3);
}

// Passing no rows ends the override.
FakeDrvRows::~FakeDrvRows() { vz_drv_set_rows_for_test(nullptr, 0); }

// Linear search by code over the three rows; an unknown code gives nullptr, and a returned pointer
// is valid only while this object lives.
vezor_drv_t *FakeDrvRows::row(const char *code)
{
    for (auto &r : rows_)
        if (std::strcmp(r.code, code) == 0)
            return &r;
    return nullptr;
}

} // namespace vzt
