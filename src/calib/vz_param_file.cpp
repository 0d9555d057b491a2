// Calibration parameter file: opening, verification and the block index.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "base/vz_wire.h"
#include "calib/vz_param.h"
#include "calib/vz_param_check.h"

static_assert(sizeof(vezor_param_t) == VZ_PARAM_HDR_SIZE, "parameter file header");
static_assert(sizeof(vezor_param_blk_t) == VZ_PARAM_BLK_HDR_SIZE, "block table entry");
// Header and block-table fields are used straight from the stored bytes, which only matches the
// file layout on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packed records are read as stored");

namespace {

// Read size for streaming block data through the checksum, so no buffer of a block's full size is
// needed.
constexpr size_t kChunk = 16384;
// The header checksum covers the bytes after the checksum field up to the
// package time stamp.
constexpr size_t kCksumFrom = offsetof(vezor_param_t, hdr_cksum) + sizeof(uint16_t);
constexpr size_t kCksumEnd = offsetof(vezor_param_t, pkg_ts);
static_assert(kCksumFrom == 20, "the checksummed header begins at byte 20");
static_assert(kCksumEnd == 1188, "the checksummed header ends at byte 1188");

// Versions from VZ_PARAM_VER_VZP1 on have a text magic, one block header per block and a block
// checksum. Older versions have a numeric magic and unit headers.
bool is_current(const vezor_param_t *h)
{
    return h->ver >= VZ_PARAM_VER_VZP1;
}

// Header checks; the first failure ends them.
bool _param_verify(const vezor_param_t *h)
{
    const uint8_t *raw = (const uint8_t *)h;
    const uint32_t magic = vz_rd_u32le(h->magic);
    // Current versions compare the four magic bytes as text; older ones compare the little-endian
    // word against the old magic.
    if (is_current(h) ? std::memcmp(h->magic, "VZP1", 4) != 0 : magic != VZ_PARAM_OLD_MAGIC) {
        VZ_LOGW("[%s]wrong magic id (ver=%d): 0x%x\n", h->ver, magic);
        return false;
    }
    const uint16_t stored = h->hdr_cksum;
    // Seeded with 0, the hash covers header bytes 20 up to 1188, so the checksum field itself and
    // everything from the package time stamp on are excluded.
    if (vz_stream_hash16(raw + kCksumFrom, kCksumEnd - kCksumFrom, 0) != stored) {
        VZ_LOGW("[%s]wrong cksum (ver=%d): 0x%x\n", h->ver, stored);
        return false;
    }
    // The lens center range is checked only when a name is present.
    if (h->name[0] != 0) {
        const double cx = h->cx, cy = h->cy;
        // A value that is not a number passes.
        if (cx < 16.0 || cx > 1024.0 || cy < 16.0 || cy > 1024.0) {
            char name[sizeof h->name + 1]; // the stored name need not be terminated
            std::memcpy(name, h->name, sizeof h->name);
            name[sizeof h->name] = 0;
            VZ_LOGW("[%s]wrong range for lens param: cx/cy=%.1f/%.1f, name=%64s\n", cx, cy, name);
            return false;
        }
    }
    // The count bounds the loop in walk_blocks that fills blk_ofs and blk.
    const uint32_t cnt = h->blk_cnt;
    if (cnt > VZ_PARAM_MAX_BLKS) {
        VZ_LOGW("[%s]too much param blks: %d\n", (int)cnt);
        return false;
    }
    const uint32_t total = h->blk_size;
    // Only for current versions: a nonzero total must allow at least 5 bytes per block and stay
    // within the limit, so 3 blocks need a total of at least 15. A total of 0 also skips the size
    // comparison after the walk.
    if (is_current(h) && total != 0 && (5ull * cnt > total || total > VZ_PARAM_MAX_TOTAL)) {
        VZ_LOGW("[%s]wrong blk total size: %d,max blk size is %d\n", (int)total,
                (int)VZ_PARAM_MAX_TOTAL);
        return false;
    }
    return true;
}

// Walks the blocks from the current position, filling the table. Sizes are
// checked against the bytes left in the file before anything is read.
bool walk_blocks(vezor_param_file_t *pf, FILE *fp, const char *fname, uint64_t file_size,
                 uint64_t *sum, uint16_t *cksum)
{
    const vezor_param_t *h = &pf->hdr;
    uint8_t buf[kChunk];
    // Each block's start offset is recorded before its header is read, so the table points at
    // headers.
    for (uint32_t i = 0; i < h->blk_cnt; i++) {
        const off_t pos = ftello(fp);
        if (pos < 0 || pos > INT32_MAX) { // offsets are kept as int32
            VZ_LOGE("[%s]blk#%d offset out of range: %s\n", (int)i, fname);
            return false;
        }
        pf->blk_ofs[i] = (int32_t)pos;
        // Bytes from this block's start to the end of the file. This is 0 at or past file_size,
        // and a file_size of 0 (failed fstat) fails every block's checks.
        const uint64_t left = (uint64_t)pos < file_size ? file_size - (uint64_t)pos : 0;
        // Old versions: a unit header whose type must be DRNU_REF; the data is skipped with a seek
        // and is not checksummed.
        if (!is_current(h)) {
            uint8_t unit[VZ_PARAM_UNIT_HDR_SIZE];
            if (std::fread(unit, 1, sizeof unit, fp) != sizeof unit) {
                VZ_LOGE("[%s]read blk_unit_hdr failed: %s\n", fname);
                return false;
            }
            if (unit[0] != VZ_PARAM_BLK_DRNU_REF) {
                VZ_LOGE("[%s]wrong blk unit type: %d\n", unit[0]);
                return false;
            }
            // The size is the little-endian word at byte 22 of the unit header. The checks below
            // compare left with the header size before subtracting, so the subtraction cannot
            // wrap, and keep header plus data within uint32.
            const uint64_t dsize = vz_rd_u32le(unit + 22);
            // A seek past the end succeeds: the size is checked instead.
            if (left < sizeof unit || dsize > left - sizeof unit || dsize + sizeof unit > UINT32_MAX ||
                fseeko(fp, (off_t)dsize, SEEK_CUR) != 0) {
                VZ_LOGE("[%s]read blk#%d data failed: %s\n", (int)i, fname);
                return false;
            }
            pf->blk[i].type = VZ_PARAM_BLK_DRNU_REF;
            // The recorded size includes the unit header.
            pf->blk[i].size = (uint32_t)(dsize + sizeof unit);
            *sum += dsize + sizeof unit;
            continue;
        }
        uint8_t bh[VZ_PARAM_BLK_HDR_SIZE];
        // The block header and then its data feed one running checksum, carried across all blocks
        // in file order.
        if (std::fread(bh, 1, sizeof bh, fp) != sizeof bh) {
            VZ_LOGE("[%s]read par_dev_hdr failed: %s\n", fname);
            return false;
        }
        *cksum = vz_stream_hash16(bh, (int)sizeof bh, *cksum);
        // The data size is the little-endian word after the one type byte.
        const uint64_t dsize = vz_rd_u32le(bh + 1);
        if (left < sizeof bh || dsize > left - sizeof bh || dsize + sizeof bh > UINT32_MAX) {
            VZ_LOGE("[%s]read blk#%d data failed: %s\n", (int)i, fname);
            return false;
        }
        // Streamed through the checksum: no buffer of the block's size.
        for (uint64_t done = 0; done < dsize;) {
            // Reads whole chunks, then the remainder; for example a 40000-byte block gives 16384,
            // 16384, 7232.
            const size_t n = (size_t)(dsize - done < kChunk ? dsize - done : kChunk);
            if (std::fread(buf, 1, n, fp) != n) {
                VZ_LOGE("[%s]read blk#%d data failed: %s\n", (int)i, fname);
                return false;
            }
            *cksum = vz_stream_hash16(buf, (int)n, *cksum);
            done += n;
        }
        pf->blk[i].type = bh[0];
        // The recorded size and the running sum both include the block header; the sum is compared
        // with blk_size afterwards.
        pf->blk[i].size = (uint32_t)(dsize + sizeof bh);
        *sum += dsize + sizeof bh;
    }
    return true;
}

} // namespace

extern "C" {

// On success pf holds the header, the block offsets and sizes, a copy of the name and the open
// stream, positioned after the last block. On failure it returns false with the stream closed and
// opened 0, though the header that was read stays in pf.
bool vezor_param_open_file(vezor_param_file_t *pf, const char *fname)
{
    if (!pf)
        return false;
    // Cleared first, so a failed open leaves fp null and opened 0.
    std::memset(pf, 0, sizeof *pf);
    FILE *fp = fname ? std::fopen(fname, "rb") : nullptr;
    if (!fp) {
        VZ_LOGD("[%s]open calib bin failed: %s\n", fname ? fname : "(null)");
        return false;
    }
    struct stat st;
    // A failed fstat gives file_size 0, so walk_blocks rejects any block.
    const uint64_t file_size = fstat(fileno(fp), &st) == 0 ? (uint64_t)st.st_size : 0;
    bool ok = false;
    uint64_t sum = 0;
    uint16_t cksum = 0;
    if (std::fread(&pf->hdr, 1, sizeof pf->hdr, fp) != sizeof pf->hdr) {
        VZ_LOGE("[%s]read vezor_param_t failed: %s\n", fname);
    } else if (!_param_verify(&pf->hdr)) {
        VZ_LOGE("[%s]_param_verify failed: %s\n", fname);
    } else {
        const vezor_param_t *h = &pf->hdr;
        VZ_LOGD("[%s]calib param : ver=%d, ts=%u, blk cnt=%d, size=%u, cksum=0x%x\n", h->ver,
                (unsigned)h->pkg_ts, (int)h->blk_cnt, (unsigned)h->blk_size,
                (unsigned)h->blk_cksum);
        if (walk_blocks(pf, fp, fname, file_size, &sum, &cksum)) {
            ok = true;
            // Both checks apply to current versions only. A blk_size of 0 skips the size
            // comparison, but the checksum must still match; with no blocks it stays 0.
            if (is_current(h)) {
                if (h->blk_size != 0 && h->blk_size != sum) {
                    VZ_LOGE("[%s]param blks size wrong: size=%d (expect %d)\n", (int)h->blk_size,
                            (int)sum);
                    ok = false;
                } else if (h->blk_cksum != cksum) {
                    VZ_LOGE("[%s]param blks cksum failed: ck_sum=0x%x (expect 0x%x)\n",
                            (unsigned)h->blk_cksum, (unsigned)cksum);
                    ok = false;
                }
            }
            // fname is known to be non-null here because the file was opened; the length is
            // checked only after a good walk.
            const size_t len = std::strlen(fname);
            if (ok && len >= sizeof pf->fname) {
                VZ_LOGE("[%s]param filename too long: len=%d\n", (int)len);
                ok = false;
            }
        }
    }
    if (!ok) {
        std::fclose(fp); // the record keeps what was read, with the open flag clear
        return false;
    }
    // Fits with its terminator, because len is below sizeof pf->fname.
    std::memcpy(pf->fname, fname, std::strlen(fname) + 1);
    pf->fp = fp;
    pf->opened = 1;
    return true;
}

// Repeated calls return at the opened check, so the stream is closed once.
void vezor_param_close(vezor_param_file_t *pf)
{
    if (!pf || !pf->opened)
        return;
    if (pf->fp)
        std::fclose(pf->fp);
    pf->fp = nullptr;
    pf->opened = 0;
}

} // extern "C"
