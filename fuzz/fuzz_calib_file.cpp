// Calibration parameter file and lens file readers. The input is read as a
// parameter file twice, as given and with its checksums and total size made
// right (so mutations reach the block walk), then as a binary and a text
// lens file. Properties: an accepted file's block table tiles the file from
// the header on and matches an independent checksum; every array a loaded
// lens model claims can be read whole.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "calib/vz_param.h"
#include "calib/vz_param_check.h"
#include "core/vz_stream.h"
#include "fuzz_util.h"

namespace {

volatile float g_sink;

void touch_model(const vezor_param_len_bin_t *m)
{
    if (!m)
        return;
    const float *g = vz_param_len_bin_grad(m);
    float s = 0;
    for (uint64_t i = 0; i < (uint64_t)m->n_grad + m->n_reflect; i++)
        s += g[i];
    if (const float *p = vz_param_len_bin_plane(m)) {
        if ((uint64_t)m->img_w * m->img_h > m->n_grad)
            abort();
        s += p[(uint64_t)m->img_w * m->img_h - 1];
    }
    g_sink = s;
}

void check_param_file(const char *path, const uint8_t *data, size_t size)
{
    static vezor_param_file_t pf;
    if (!vezor_param_open_file(&pf, path)) {
        if (pf.opened || pf.fp)
            abort();
        return;
    }
    const vezor_param_t *h = &pf.hdr;
    uint64_t pos = VZ_PARAM_HDR_SIZE;
    uint16_t ck = 0;
    for (uint32_t i = 0; i < h->blk_cnt; i++) {
        if ((uint64_t)pf.blk_ofs[i] != pos || pos + pf.blk[i].size > size)
            abort();
        ck = vz_stream_hash16(data + pos, (int)pf.blk[i].size, ck);
        pos += pf.blk[i].size;
    }
    if (h->ver >= VZ_PARAM_VER_VZP1 && ck != h->blk_cksum)
        abort();
    if ((uint64_t)ftello(pf.fp) != pos)
        abort();
    for (uint32_t i = 0; i < h->blk_cnt; i++) {
        if (pf.blk[i].type != VZ_PARAM_BLK_LENS || fseeko(pf.fp, pf.blk_ofs[i], SEEK_SET) != 0)
            continue;
        vezor_param_len_bin_t *m = vezor_param_len_load_bin_fp(pf.fp);
        touch_model(m);
        vezor_param_len_unload(m);
    }
    vezor_param_close(&pf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    char path[] = "/tmp/vzfuzz_calib.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    close(fd);

    if (write_file(path, data, size))
        check_param_file(path, data, size);

    if (size >= VZ_PARAM_HDR_SIZE) {
        std::vector<uint8_t> fixed(data, data + size);
        fix_calib_checksums(fixed);
        if (write_file(path, fixed.data(), size))
            check_param_file(path, fixed.data(), size);
    }

    if (write_file(path, data, size)) {
        vezor_param_len_bin_t *m = vezor_param_len_load_bin_file(path);
        touch_model(m);
        vezor_param_len_unload(m);
        vz_calib_len_param_t p;
        if (vezor_param_len_load_2d_file(&p, path) == 1 &&
            (p.img_w < 1 || p.img_h < 1 || p.n_dcoef > 14))
            abort();
    }
    unlink(path);
    return 0;
}
