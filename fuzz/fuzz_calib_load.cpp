// EPC calibration loader on hostile parameter files. The input is loaded
// as given and with its checksums and total size made right (so mutations
// reach the blocks), once for any frequency and once for the frequency the
// first load found. Properties: a load either fails and leaves the record
// empty, or holds a table of at least 2*w*h floats (all read here, so
// AddressSanitizer sees a short one) with a full-frame ROI that can be cut;
// the frequency list never passes its capacity.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "calib/vz_calib_epc.h"
#include "calib/vz_param_check.h"
#include "core/vz_stream.h"
#include "fuzz_util.h"

namespace {

volatile float g_sink;

bool is_empty(const calib_drnu_result_t &r)
{
    static const calib_drnu_result_t zero = {};
    return memcmp(&r, &zero, sizeof r) == 0;
}

uint32_t check_load(const char *path, uint32_t freq)
{
    calib_drnu_result_t res = {};
    calib_drnu_result_init(&res);
    uint32_t list[4];
    int32_t cnt = 4;
    const int32_t rc = calib_load(path, freq, &res, list, &cnt);
    if (cnt < 0 || cnt > 4)
        abort();
    if (rc <= 0) {
        // Only a file that cannot be opened leaves the record as it was
        // (here: just initialised).
        calib_drnu_result_t init = {};
        calib_drnu_result_init(&init);
        if (!is_empty(res) && memcmp(&res, &init, sizeof res) != 0)
            abort();
        calib_drnu_result_unload(&res);
        return 0;
    }
    const uint64_t w = res.desc.w, h = res.desc.h;
    if (!res.tbl || (uint32_t)rc != res.desc.freq || w == 0 || h == 0 ||
        w > CALIB_DRNU_MAX_DIM || h > CALIB_DRNU_MAX_DIM || res.roi_applied ||
        res.roi.erow != h - 1 || res.roi.ecol != w - 1)
        abort();
    float s = 0;
    for (uint64_t i = 0; i < 2 * w * h; i++)
        s += res.tbl[i];
    if (res.tcoef_cnt > CALIB_TEMP_COEF_MAX)
        abort();
    if (const float *pl = vz_param_len_bin_plane(res.lens))
        s += pl[(uint64_t)res.lens->img_w * res.lens->img_h - 1];
    g_sink = s;
    vezor_param_roi_t roi = {0, (uint16_t)(h - 1), 0, (uint16_t)(w - 1), 0, 0};
    if (!calib_drnu_result_apply_roi(&res, &roi))
        abort();
    calib_drnu_result_unload(&res);
    return (uint32_t)rc;
}

void check_both(const char *path)
{
    const uint32_t f = check_load(path, 0);
    if (f)
        check_load(path, f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    char path[] = "/tmp/vzfuzz_calib_load.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    close(fd);
    // An exact-size copy, so an overread of the input shows.
    std::vector<uint8_t> in(data, data + size);
    if (write_file(path, in.data(), size))
        check_both(path);
    if (size >= 1202) {
        fix_calib_checksums(in);
        if (write_file(path, in.data(), size))
            check_both(path);
    }
    unlink(path);
    return 0;
}
