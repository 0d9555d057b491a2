// The 16-bit depth codecs of the recording format.
//
// "16z" stores the first sample, then the difference to the previous sample:
// small differences (-6..6) as nibbles paired into bytes, runs of zero pairs
// as a counter byte 0xE0 + n, larger differences behind an escape (one byte
// for -63..63, else the sample itself in two bytes, high first). "16zT" first
// maps every sample to the rank of its value in a table of the values present
// and codes the ranks the same way.
#include <cstdlib>
#include <cstring>

#include "base/vz_util.h"
#include "record/vz_oni.h"

namespace {

struct ByteOut {
    uint8_t *p;
    uint32_t cap;
    uint32_t n;
    bool ok;
    inline void put(uint8_t b)
    {
        if (n < cap)
            p[n++] = b;
        else
            ok = false;
    }
    inline void put_u16(uint16_t v)
    {
        put((uint8_t)v);
        put((uint8_t)(v >> 8));
    }
};

inline uint16_t sample_at(const uint8_t *in, uint32_t i)
{
    return vz_rd_u16le(in + 2 * (size_t)i);
}

// Codes samples 1..count-1 (sample i given by get(i)) after the first, p.
template <class Get>
int encode_tail(Get get, uint32_t count, uint16_t p, ByteOut &o)
{
    int pending = -1;
    unsigned zeros = 0;
    for (uint32_t i = 1; i < count && o.ok; i++) {
        uint16_t c = get(i);
        int d = (int16_t)(uint16_t)(p - c);
        if (d >= -6 && d <= 6) {
            unsigned nib = (unsigned)(d + 6);
            if (pending < 0) {
                pending = (int)nib;
            } else {
                uint8_t pair = (uint8_t)(((unsigned)pending << 4) | nib);
                pending = -1;
                if (pair == 0x66) {
                    if (++zeros == 15) {
                        o.put(0xEF);
                        zeros = 0;
                    }
                } else {
                    if (zeros) {
                        o.put((uint8_t)(0xE0 + zeros));
                        zeros = 0;
                    }
                    o.put(pair);
                }
            }
        } else {
            if (zeros) {
                o.put((uint8_t)(0xE0 + zeros));
                zeros = 0;
            }
            if (pending >= 0) {
                o.put((uint8_t)(((unsigned)pending << 4) | 0x0F));
                pending = -1;
            } else {
                o.put(0xFF);
            }
            if (d >= -63 && d <= 63) {
                o.put((uint8_t)(d + 192));
            } else {
                // The decoder tells the two-byte form by bit 7 of its first byte.
                if (c >= 0x8000)
                    return ONI_CODEC_EINVAL;
                o.put((uint8_t)(c >> 8));
                o.put((uint8_t)c);
            }
        }
        p = c;
    }
    // The zero pairs came before the pending nibble: write them first, or the
    // decoder would replay the run after the nibble's sample.
    if (zeros)
        o.put((uint8_t)(0xE0 + zeros));
    if (pending >= 0)
        o.put((uint8_t)(((unsigned)pending << 4) | 0x0D));
    return o.ok ? ONI_CODEC_OK : ONI_CODEC_EINVAL;
}

// Decodes the differences that follow the first sample p; emit(p) stores one
// sample and returns false when it does not fit or is not valid.
template <class Emit>
int decode_tail(const uint8_t *in, uint32_t n, uint16_t p, Emit emit)
{
    uint32_t i = 0;
    while (i < n) {
        uint8_t b = in[i++];
        bool escape = false;
        if (b < 0xE0) {
            unsigned hi = b >> 4, lo = b & 0x0F;
            if (hi > 12)
                return ONI_CODEC_EINVAL;
            p = (uint16_t)(p + 6 - hi);
            if (!emit(p))
                return ONI_CODEC_EINVAL;
            if (lo == 0x0F) {
                escape = true;
            } else if (lo != 0x0D) {
                if (lo > 12)
                    return ONI_CODEC_EINVAL;
                p = (uint16_t)(p + 6 - lo);
                if (!emit(p))
                    return ONI_CODEC_EINVAL;
            }
        } else if (b == 0xFF) {
            escape = true;
        } else {
            for (unsigned k = 2u * (b - 0xE0u); k > 0; k--)
                if (!emit(p))
                    return ONI_CODEC_EINVAL;
        }
        if (escape) {
            if (i >= n)
                return ONI_CODEC_EINVAL;
            uint8_t e = in[i++];
            if (e & 0x80) {
                p = (uint16_t)(p + 192 - e);
            } else {
                if (i >= n)
                    return ONI_CODEC_EINVAL;
                p = (uint16_t)((e << 8) | in[i++]);
            }
            if (!emit(p))
                return ONI_CODEC_EINVAL;
        }
    }
    return ONI_CODEC_OK;
}

struct SampleOut {
    uint8_t *p;
    uint32_t cap; // samples
    uint32_t n;
};

} // namespace

extern "C" {

int oni_16z_compress(const uint16_t *in, uint32_t in_bytes, uint8_t *out, uint32_t *out_size)
{
    if (!in || !out || !out_size || in_bytes < 2)
        return ONI_CODEC_EARG;
    const uint8_t *src = reinterpret_cast<const uint8_t *>(in);
    uint32_t count = in_bytes / 2;
    ByteOut o{out, *out_size, 0, true};
    uint16_t first = sample_at(src, 0);
    o.put_u16(first);
    int rc = encode_tail([src](uint32_t i) { return sample_at(src, i); }, count, first, o);
    *out_size = rc == ONI_CODEC_OK ? o.n : 0;
    return rc;
}

int oni_16z_decompress(const uint8_t *in, uint32_t in_bytes, uint16_t *out, uint32_t *out_size)
{
    if (!in || !out || !out_size || in_bytes < 2)
        return ONI_CODEC_EARG;
    SampleOut so{reinterpret_cast<uint8_t *>(out), *out_size / 2, 0};
    auto emit = [&so](uint16_t v) {
        if (so.n >= so.cap)
            return false;
        vz_wr_u16le(so.p + 2 * (size_t)so.n++, v);
        return true;
    };
    uint16_t first = vz_rd_u16le(in);
    int rc = emit(first) ? decode_tail(in + 2, in_bytes - 2, first, emit) : ONI_CODEC_EINVAL;
    *out_size = rc == ONI_CODEC_OK ? so.n * 2 : 0;
    return rc;
}

int oni_16zt_compress(const uint16_t *in, uint32_t in_bytes, uint8_t *out, uint32_t *out_size,
                      uint32_t max_value)
{
    if (!in || !out || !out_size || in_bytes < 2)
        return ONI_CODEC_EARG;
    const uint8_t *src = reinterpret_cast<const uint8_t *>(in);
    uint32_t count = in_bytes / 2;
    // Samples are 16-bit, so a table of 65536 entries covers any larger max value.
    uint32_t tsize = max_value < 65536u ? max_value : 65536u;
    if (tsize == 0)
        return ONI_CODEC_EINVAL;
    uint16_t *rank = static_cast<uint16_t *>(std::calloc(tsize, sizeof(uint16_t)));
    if (!rank)
        return ONI_CODEC_ENOMEM;
    int rc = ONI_CODEC_OK;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t v = sample_at(src, i);
        if (v >= tsize) {
            rc = ONI_CODEC_EINVAL;
            break;
        }
        rank[v] = 1;
    }
    ByteOut o{out, *out_size, 0, true};
    if (rc == ONI_CODEC_OK) {
        uint32_t n = 0;
        for (uint32_t v = 0; v < tsize; v++)
            if (rank[v])
                n++;
        if (n > 0xFFFFu) { // the count is stored in 16 bits
            rc = ONI_CODEC_EINVAL;
        } else {
            o.put_u16((uint16_t)n);
            uint16_t r = 0;
            for (uint32_t v = 0; v < tsize; v++)
                if (rank[v]) {
                    o.put_u16((uint16_t)v);
                    rank[v] = r++;
                }
            uint16_t first = rank[sample_at(src, 0)];
            o.put_u16(first);
            rc = encode_tail([src, rank](uint32_t i) { return rank[sample_at(src, i)]; }, count,
                             first, o);
        }
    }
    std::free(rank);
    *out_size = rc == ONI_CODEC_OK ? o.n : 0;
    return rc;
}

int oni_16zt_decompress(const uint8_t *in, uint32_t in_bytes, uint16_t *out, uint32_t *out_size)
{
    if (!in || !out || !out_size || in_bytes < 2)
        return ONI_CODEC_EARG;
    uint32_t n = vz_rd_u16le(in);
    uint64_t head = 2 + 2 * (uint64_t)n + 2; // count, table, first index
    if (head > in_bytes) {
        *out_size = 0;
        return ONI_CODEC_EINVAL;
    }
    const uint8_t *table = in + 2;
    SampleOut so{reinterpret_cast<uint8_t *>(out), *out_size / 2, 0};
    auto emit = [&so, table, n](uint16_t idx) {
        if (idx >= n || so.n >= so.cap)
            return false;
        std::memcpy(so.p + 2 * (size_t)so.n++, table + 2 * (size_t)idx, 2);
        return true;
    };
    uint16_t first = vz_rd_u16le(in + head - 2);
    int rc = emit(first) ? decode_tail(in + head, in_bytes - (uint32_t)head, first, emit)
                         : ONI_CODEC_EINVAL;
    *out_size = rc == ONI_CODEC_OK ? so.n * 2 : 0;
    return rc;
}

} // extern "C"
