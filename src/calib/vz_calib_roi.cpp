// The EPC calibration record: init, release, frequency match, the cut to
// the active ROI with binning means, and the row order of old sensor data.
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "calib/vz_calib_epc.h"

namespace {

// Binning factors of the modes 0..4: columns and rows per output pixel.
const uint32_t k_bin_x[5] = {1, 2, 4, 8, 2};
const uint32_t k_bin_y[5] = {1, 2, 4, 8, 4};

// Row of the sensor's readout order that holds image row y of an image h
// rows high: the sensor reads from the middle outward, alternately upper
// and lower half (raw row 2k = image row h/2 - 1 - k, 2k + 1 = h/2 + k).
uint32_t sensor_row(uint32_t y, uint32_t h)
{
    return y < h / 2 ? 2 * (h / 2 - 1 - y) : 2 * (y - h / 2) + 1;
}

// The cut proper. The stored table is in the sensor's row order, but a
// binning block is a block of the image: each block row of the ROI takes
// by neighbouring image rows (found at their stored rows) and lands in the
// sensor order of the cut's own height, which is how the sensor sends the
// cut frames. Plane p of the cut starts at p * (w*h / bx / by). Those
// writes do not follow the reads, so each plane is built in a scratch
// first.
bool cut_table(calib_drnu_result_t *res, const vezor_param_roi_t *roi, uint32_t bx, uint32_t by,
               uint32_t cw, uint32_t ch)
{
    const uint32_t w = res->desc.w, h = res->desc.h;
    // The readout order pairs rows: it has no meaning for odd heights.
    if ((h & 1) || (ch & 1)) {
        VZ_LOGE("[%s]ROI of %u rows cut from a table of %u rows: the sensor's row order needs "
                "even heights\n",
                ch, h);
        return false;
    }
    const size_t plane = (size_t)w * h, cut = (size_t)cw * ch;
    float *tmp = static_cast<float *>(std::malloc(cut * sizeof(float)));
    if (!tmp) {
        VZ_LOGE("[%s]malloc failed\n");
        return false;
    }
    const float div = (float)(bx * by);
    for (size_t p = 0; p < 2; p++) {
        const float *src = res->tbl + p * plane;
        for (uint32_t k = 0; k < ch; k++) {
            const uint32_t r = roi->srow + k * by;
            float *out = tmp + (size_t)sensor_row(k, ch) * cw;
            for (uint32_t j = 0; j < cw; j++) {
                const uint32_t c = roi->scol + j * bx;
                float s = 0.0f;
                for (uint32_t y = r; y < r + by; y++) {
                    const float *row = src + (size_t)sensor_row(y, h) * w;
                    for (uint32_t x = c; x < c + bx; x++)
                        s += row[x];
                }
                out[j] = s / div;
            }
        }
        std::memcpy(res->tbl + p * (plane / bx / by), tmp, cut * sizeof(float));
    }
    std::free(tmp);
    return true;
}

} // namespace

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
    const uint32_t bx = k_bin_x[roi->binning], by = k_bin_y[roi->binning];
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
    const uint32_t cw = (uint32_t)((roi->ecol - roi->scol) / bx + 1);
    const uint32_t ch = (uint32_t)((roi->erow - roi->srow) / by + 1);
    const bool whole = bx == 1 && by == 1 && cw == w && ch == h;
    if (!whole && !cut_table(res, roi, bx, by, cw, ch))
        return false;
    res->roi_applied = 1;
    std::memcpy(&res->roi, roi, sizeof res->roi);
    return true;
}

const float *calib_drnu_result_offsets(const calib_drnu_result_t *res)
{
    if (!res || !res->tbl)
        return nullptr;
    const size_t plane = (size_t)res->desc.w * res->desc.h;
    if (!res->roi_applied || res->roi.binning > 4)
        return res->tbl + plane;
    return res->tbl + plane / k_bin_x[res->roi.binning] / k_bin_y[res->roi.binning];
}

} // extern "C"
