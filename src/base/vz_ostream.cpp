// Header builder for producers of a frame stream: numbers the chunks, marks
// where frames begin and seals each header with its Fletcher-16.
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "base/vz_wire.h"

struct vz_ostream {
    uint8_t cksum_on;
    uint32_t ofs;      // bytes of the current frame already described
    uint32_t fr_size;  // size of the current frame
    uint32_t fr_idx;   // index of the current frame, UINT32_MAX: none
    uint32_t hdr_idx;  // next header counter (low 16 bits go out)
};

vz_ostream_t *vz_ostream_create(void)
{
    vz_ostream_t *os = static_cast<vz_ostream_t *>(std::calloc(1, sizeof *os));
    if (os)
        vz_ostream_reset(os);
    return os;
}

void vz_ostream_destroy(vz_ostream_t *os) { std::free(os); }

void vz_ostream_reset(vz_ostream_t *os)
{
    if (!os)
        return;
    os->ofs = 0;
    os->fr_size = 0;
    os->hdr_idx = 0;
    os->fr_idx = UINT32_MAX;
}

void vz_ostream_set_cfg(vz_ostream_t *os, const uint8_t *cfg)
{
    if (os && cfg)
        os->cksum_on = *cfg;
}

uint8_t *vz_ostream_get_cfg(vz_ostream_t *os, uint8_t *cfg)
{
    if (os && cfg)
        *cfg = os->cksum_on;
    return cfg;
}

int vz_ostream_mkhdr(vz_ostream_t *os, vz_stream_hdr_t *hdr, const vz_frame_desc_t *desc,
                     const uint8_t *data, int len, int meta_len)
{
    if (!os || !hdr || !desc || len < 0)
        return -1;
    // The checksum reads the data; without it there is nothing to sum.
    if (os->cksum_on && !data && len >= 4)
        return -1;
    // desc may lie inside hdr, which is cleared first.
    const vz_frame_desc_t d = *desc;
    std::memset(hdr, 0, sizeof *hdr);
    hdr->sync = VZ_STREAM_SYNC;
    hdr->hdr_idx = (uint16_t)os->hdr_idx++;

    if (os->fr_idx == d.frame_idx) {
        if (os->ofs >= os->fr_size) {
            VZ_LOGW("[%s]vz_ostream: ofs %u >= frame size %u, force fr_bound\n", os->ofs,
                    os->fr_size);
            hdr->fr_bound = VZ_STREAM_FR_BOUND;
            os->ofs = (uint32_t)len;
        } else {
            os->ofs += (uint32_t)len;
        }
        os->fr_size = d.frame_size;
    } else {
        hdr->fr_bound = VZ_STREAM_FR_BOUND;
        os->fr_idx = d.frame_idx;
        os->fr_size = d.frame_size;
        os->ofs = (uint32_t)len;
    }

    hdr->chunk_len = (uint32_t)len;
    hdr->desc = d;
    if (os->cksum_on) {
        hdr->flags |= VZ_STREAM_F_CKSUM;
        if (meta_len > 0)
            VZ_LOGW("[%s]vz_ostream: stream meta data not support if data cksum is enabled\n");
        uint32_t sum = 0;
        for (int i = 0; i + 4 <= len; i += 4)
            sum += vz_rd_u32le(data + i);
        hdr->desc.ext = sum;
    }
    if (meta_len > 0) {
        hdr->desc.ext = (uint32_t)meta_len;
        hdr->flags = (uint8_t)((hdr->flags & ~VZ_STREAM_F_CKSUM) | VZ_STREAM_F_META);
    }
    hdr->hash16 = vz_stream_hash16(hdr, 34, 0);
    return len;
}
