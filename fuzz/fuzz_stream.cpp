// Frame reassembler harness. Byte 0 picks the mode:
//  - raw (even): the rest is fed as a stream, once whole and once in pieces
//    the input picks; both must give the same frames and counts, and every
//    frame its descriptor's full size.
//  - built (odd): the rest scripts a stream written here (own header writer
//    and Fletcher-16): frames over several chunks, several frames per chunk,
//    checksums, meta lengths, garbage and false sync bytes between chunks,
//    lost chunks, broken headers and bad data checksums. Delivered must be
//    exactly the frames the script left whole, in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/vz_stream.h"

namespace {

const size_t MAX_INPUT = 64 * 1024;
const size_t MAX_STREAM = 128 * 1024;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_stream: %s\n", what);
        std::abort();
    }
}

struct Frame {
    vz_frame_desc_t desc;
    std::vector<uint8_t> data;
};

bool same(const Frame &a, const Frame &b)
{
    return a.desc.frame_size == b.desc.frame_size && a.desc.frame_idx == b.desc.frame_idx &&
           a.desc.frame_format == b.desc.frame_format &&
           std::memcmp(a.desc.fmt.raw, b.desc.fmt.raw, 12) == 0 && a.desc.ext == b.desc.ext &&
           a.data == b.data;
}

struct Rng {
    uint32_t x;
    uint32_t next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};

struct Run {
    std::vector<Frame> frames;
    vz_stream_state_t st;
};

// Feeds in pieces of 1..max_piece bytes (the whole at once for 0), fetching
// after each piece into a room the size of the stream.
Run feed(const std::vector<uint8_t> &s, uint32_t seed, uint32_t max_piece)
{
    vz_stream_cfg_t cfg = {1u << 30};
    vz_stream_t *r = vz_stream_create(&cfg);
    check(r != nullptr, "create");
    Run run;
    std::vector<uint8_t> room(s.size() + 1);
    Rng rng{seed | 1};
    size_t at = 0;
    while (at < s.size()) {
        size_t n = max_piece ? 1 + rng.next() % max_piece : s.size();
        if (n > s.size() - at)
            n = s.size() - at;
        bool ready = vz_stream_feed_input(r, s.data() + at, (int)n);
        at += n;
        uint32_t count = vz_stream_fetch_frames(r, nullptr, 0, UINT32_MAX, nullptr, true);
        check(ready == (count > 0), "feed result and ready count differ");
        Frame f;
        while (vz_stream_fetch_frames(r, room.data(), (uint32_t)room.size(), 1, &f.desc, false)) {
            check(f.desc.frame_size <= s.size(), "frame larger than its input");
            f.data.assign(room.begin(), room.begin() + f.desc.frame_size);
            run.frames.push_back(f);
        }
    }
    vz_stream_get_state(r, &run.st);
    vz_stream_destroy(r);
    return run;
}

void same_runs(const Run &a, const Run &b)
{
    check(a.frames.size() == b.frames.size(), "frame count depends on the cuts");
    for (size_t i = 0; i < a.frames.size(); i++)
        check(same(a.frames[i], b.frames[i]), "frames depend on the cuts");
    check(a.st.fr_assembled == b.st.fr_assembled && a.st.fr_ready == b.st.fr_ready &&
              a.st.fr_discarded == b.st.fr_discarded &&
              a.st.bytes_discarded == b.st.bytes_discarded,
          "counts depend on the cuts");
}

/* ---- the scripted stream ---- */

uint16_t fletcher16(const uint8_t *p, size_t n)
{
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 255;
        b = (b + a) % 255;
    }
    return (uint16_t)(b << 8 | a);
}

void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

struct Reader {
    const uint8_t *p;
    size_t n;
    uint32_t byte() { return n ? (n--, *p++) : 0; }
};

struct Script {
    std::vector<uint8_t> out;
    std::vector<size_t> hdr_at; // offsets of the headers meant to be found
    std::vector<Frame> want;
    uint16_t counter = 0;
    uint16_t fidx = 0;
    Rng rng{1};

    void payload(std::vector<uint8_t> &d, size_t n)
    {
        d.resize(n);
        for (auto &b : d) {
            b = (uint8_t)rng.next();
            if (b == 0x98) // data after a loss is searched: keep it free of sync pairs
                b = 0x99;
        }
    }

    // damage: 0 none, 1 chunk lost, 2 header broken, 3 data checksum wrong.
    void chunk(const uint8_t *d, uint32_t len, uint32_t size, uint16_t idx, bool bound, bool cksum,
               uint32_t meta, int damage)
    {
        uint8_t h[36] = {};
        put16(h, 0x98FB);
        put16(h + 2, counter++);
        put32(h + 4, len);
        put32(h + 8, size);
        put16(h + 12, idx);
        put16(h + 14, 7);                 // format
        put16(h + 16, 64);                // width
        put16(h + 18, 48);                // height
        uint32_t ext = 0;
        if (cksum) {
            for (uint32_t i = 0; i + 4 <= len; i += 4)
                ext += (uint32_t)d[i] | (uint32_t)d[i + 1] << 8 | (uint32_t)d[i + 2] << 16 |
                       (uint32_t)d[i + 3] << 24;
            if (damage == 3)
                ext += 1;
            h[33] = 1;
        }
        if (meta) {
            ext = meta;
            h[33] = 2;
        }
        put32(h + 28, ext);
        h[32] = bound ? 1 : 0;
        put16(h + 34, fletcher16(h, 34));
        if (damage == 1)
            return;
        if (damage == 2)
            h[35] ^= 0x01;
        else
            hdr_at.push_back(out.size());
        out.insert(out.end(), h, h + 36);
        out.insert(out.end(), d, d + len);
    }

    void expect(const uint8_t *d, uint32_t size, uint16_t idx, uint32_t meta)
    {
        Frame f;
        std::memset(&f.desc, 0, sizeof f.desc);
        f.desc.frame_size = size;
        f.desc.frame_idx = idx;
        f.desc.frame_format = 7;
        f.desc.fmt.lo.width = 64;
        f.desc.fmt.lo.height = 48;
        f.desc.ext = meta;
        f.data.assign(d, d + size);
        want.push_back(f);
    }

    void garbage(Reader &in)
    {
        uint32_t op = in.byte();
        size_t n = op % 40;
        for (size_t i = 0; i < n; i++) {
            uint8_t b = (uint8_t)in.byte();
            out.push_back(b == 0x98 ? 0x99 : b);
        }
        if (op & 0x40) { // a false sync: a header whose Fletcher-16 is wrong, cut short
            uint8_t h[36] = {0xFB, 0x98};
            for (int i = 2; i < 36; i++) {
                h[i] = (uint8_t)in.byte();
                if (h[i] == 0x98)
                    h[i] = 0x99;
            }
            uint16_t good = fletcher16(h, 34);
            put16(h + 34, good ^ 0x0100);
            out.insert(out.end(), h, h + 2 + (op >> 7 ? 34 : in.byte() % 34));
        }
        if (op & 0x20)
            out.push_back(0xFB);
    }

    void build(Reader &in)
    {
        rng.x = 0x9E3779B9u ^ in.byte();
        std::vector<uint8_t> d;
        while (in.n && out.size() < MAX_STREAM) {
            uint32_t op = in.byte();
            bool cksum = op & 0x10, meta = op & 0x20;
            int damage = (op & 0xC0) == 0xC0 ? 1 + (int)(in.byte() % 3) : 0;
            if (damage == 3 && !cksum)
                damage = 1;
            uint32_t mlen = meta && !cksum ? 1 + in.byte() : 0;
            switch (op % 4) {
            case 0:
                garbage(in);
                break;
            case 1:
            case 2: { // one frame over 1..4 chunks; damage hits one of them
                uint32_t size = 1 + (in.byte() << 8 | in.byte()) % 3000;
                uint32_t pieces = 1 + (op >> 2) % 4;
                if (pieces > size)
                    pieces = size;
                uint32_t hit = damage ? in.byte() % pieces : pieces;
                payload(d, size);
                uint32_t step = size / pieces;
                for (uint32_t k = 0; k < pieces; k++) {
                    uint32_t len = k + 1 < pieces ? step : size - step * k;
                    if (k && (in.byte() & 3) == 0)
                        garbage(in);
                    chunk(d.data() + step * k, len, size, fidx, k == 0, cksum, mlen,
                          k == hit ? damage : 0);
                }
                if (!damage)
                    expect(d.data(), size, fidx, mlen);
                fidx++;
                break;
            }
            case 3: { // 2..5 frames in one chunk
                uint32_t size = 1 + in.byte() % 300, count = 2 + (op >> 2) % 4;
                payload(d, size * count);
                chunk(d.data(), size * count, size, fidx, true, cksum, mlen, damage);
                for (uint32_t k = 0; k < count && !damage; k++)
                    expect(d.data() + size * k, size, (uint16_t)(fidx + k), mlen);
                fidx = (uint16_t)(fidx + count);
                break;
            }
            }
        }
    }

    // True when some valid header lies where none was written: then the
    // stream says more than the script meant and only the cut test applies.
    bool stray_header() const
    {
        size_t next = 0;
        for (size_t i = 0; i + 36 <= out.size(); i++) {
            if (next < hdr_at.size() && hdr_at[next] == i) {
                next++;
                continue;
            }
            const uint8_t *h = out.data() + i;
            if (h[0] != 0xFB || h[1] != 0x98)
                continue;
            uint32_t len = h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24;
            uint32_t size = h[8] | h[9] << 8 | h[10] << 16 | (uint32_t)h[11] << 24;
            if (fletcher16(h, 34) == (h[34] | h[35] << 8) && len >= 1 && len <= 10485759 &&
                size >= 1 && size <= 134217727)
                return true;
        }
        return false;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > MAX_INPUT)
        return 0;
    const uint32_t seed = data[1] | (uint32_t)data[2] << 8;
    const uint32_t max_piece = 1 + (seed >> 4) % 512;
    if ((data[0] & 1) == 0) {
        std::vector<uint8_t> s(data + 3, data + size);
        Run whole = feed(s, 0, 0), cut = feed(s, seed, max_piece);
        same_runs(whole, cut);
        return 0;
    }
    Script sc;
    Reader in{data + 3, size - 3};
    sc.build(in);
    Run whole = feed(sc.out, 0, 0), cut = feed(sc.out, seed, max_piece);
    same_runs(whole, cut);
    if (!sc.stray_header()) {
        check(whole.frames.size() == sc.want.size(), "not the frames the script left whole");
        for (size_t i = 0; i < sc.want.size(); i++)
            check(same(whole.frames[i], sc.want[i]), "a frame differs from the one written");
    }
    return 0;
}
