// The EPC calibration record: init, release, frequency match, the cut to
// the active ROI with binning means, and the row order of old sensor data.
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "calib/vz_calib_epc.h"

extern "C" {

float calib_range_mm(uint32_t freq)
{
    return (float)(CALIB_RANGE_MM_HZ / (double)(float)freq);
}

void calib_drnu_result_unload(calib_drnu_result_t *res)
{
    if (!res)
        return;
    std::free(res->tbl);
    res->tbl = nullptr;
    vezor_param_len_unload(res->lens);
    res->lens = nullptr;
}

void calib_drnu_result_init(calib_drnu_result_t *res)
{
    if (!res)
        return;
    calib_drnu_result_unload(res);
    std::memset(res, 0, sizeof *res);
    res->rdesc.gscale = 1000;
    res->rdesc.goffset = 0;
}

void calib_drnu_result_free(calib_drnu_result_t *res)
{
    if (!res)
        return;
    std::free(res->tbl);
    res->tbl = nullptr;
}

uint32_t calib_drnu_result_match(const calib_drnu_result_t *res, const vezor_param_roi_t *roi)
{
    if (!res || !res->tbl)
        return 0;
    if (roi && (roi->binning != res->roi.binning || roi->srow != res->roi.srow ||
                roi->erow != res->roi.erow || roi->scol != res->roi.scol ||
                roi->ecol != res->roi.ecol))
        return 0;
    return res->desc.freq;
}

void calib_blk_data_free(calib_blk_t *blk)
{
    if (!blk)
        return;
    std::free(blk->data);
    blk->data = nullptr;
}

void calib_unsort_rows(uint16_t *dst, const uint16_t *src, int32_t w, int32_t h)
{
    if (!dst || !src || w <= 0 || h <= 0 || (h & 1))
        return;
    const size_t rw = (size_t)w;
    const int32_t half = h / 2;
    for (int32_t i = 0; i < half; i++)
        std::memcpy(dst + (size_t)(h - 2 - 2 * i) * rw, src + (size_t)i * rw, rw * 2);
    for (int32_t i = 0; i < half; i++)
        std::memcpy(dst + (size_t)(2 * i + 1) * rw, src + (size_t)(half + i) * rw, rw * 2);
}

bool calib_drnu_result_apply_roi(calib_drnu_result_t *res, const vezor_param_roi_t *roi)
{
    if (!res || !roi || roi->binning > 4 || !res->tbl)
        return false;
    if (res->roi_applied) {
        if (calib_drnu_result_match(res, roi)) {
            VZ_LOGD("[%s]  DRNU result already applied ROI\n");
            return true;
        }
        VZ_LOGW("[%s]  DRNU result cannot apply ROI more than once!\n");
        return false;
    }
    static const uint32_t kbx[5] = {1, 2, 4, 8, 2};
    static const uint32_t kby[5] = {1, 2, 4, 8, 4};
    const uint32_t bx = kbx[roi->binning], by = kby[roi->binning];
    const uint64_t w = res->desc.w, h = res->desc.h;
    // Every block the cut averages must lie inside the table: the last
    // block row starts at the last r <= erow on the binning grid.
    if (roi->srow > roi->erow || roi->scol > roi->ecol || roi->erow >= h || roi->ecol >= w ||
        roi->srow + (uint64_t)(roi->erow - roi->srow) / by * by + by > h ||
        roi->scol + (uint64_t)(roi->ecol - roi->scol) / bx * bx + bx > w) {
        VZ_LOGE("[%s]ROI outside the calibration: rows %u..%u, cols %u..%u, binning %u, "
                "frame %llu x %llu\n",
                roi->srow, roi->erow, roi->scol, roi->ecol, roi->binning, (unsigned long long)w,
                (unsigned long long)h);
        return false;
    }
    const size_t plane = (size_t)(w * h);
    const float div = (float)(bx * by);
    for (size_t p = 0; p < 2; p++) {
        const float *src = res->tbl + p * plane;
        // Written densely over the same buffer: each destination slot lies
        // at or before every source value still to be read.
        float *dst = res->tbl + p * (plane / bx / by);
        size_t o = 0;
        for (uint32_t r = roi->srow; r <= roi->erow; r += by) {
            for (uint32_t c = roi->scol; c <= roi->ecol; c += bx) {
                float s = 0.0f;
                for (uint32_t y = r; y < r + by; y++)
                    for (uint32_t x = c; x < c + bx; x++)
                        s += src[(size_t)y * w + x];
                dst[o++] = s / div;
            }
        }
    }
    res->roi_applied = 1;
    std::memcpy(&res->roi, roi, sizeof res->roi);
    return true;
}

} // extern "C"
