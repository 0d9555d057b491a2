// Frame reassembler: turns the transport's byte stream, cut anywhere, back
// into whole frames. The feeding thread owns the parse state and the frame
// being assembled; the ready list and its counters change only under the
// write lock. Statistics are single-writer words read by other threads,
// so they are accessed with relaxed atomics.
#include "vz_stream.h"

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/vz_log.h"
#include "base/vz_util.h"

static_assert(sizeof(vz_frame_desc_t) == 24, "frame descriptor is 24 bytes on the wire");
static_assert(sizeof(vz_stream_hdr_t) == VZ_STREAM_HDR_SIZE, "stream header is 36 bytes on the wire");
static_assert(offsetof(vz_stream_hdr_t, desc) == 8 && offsetof(vz_stream_hdr_t, fr_bound) == 32 &&
                  offsetof(vz_stream_hdr_t, hash16) == 34 && offsetof(vz_frame_desc_t, ext) == 20,
              "stream header layout");

namespace {

// One heap block per frame: links, descriptor, counts, then the frame bytes.
struct vz_fr_node_t {
    vz_fr_node_t *next; // null at the tail
    vz_fr_node_t *prev; // the head's prev is the tail
    vz_frame_desc_t desc;
    uint32_t filled;
    uint32_t size;

    uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
    bool full() const { return filled >= size; }
};

const uint8_t SYNC0 = 0xFB, SYNC1 = 0x98;
const int HDR = VZ_STREAM_HDR_SIZE;

inline uint32_t ld(const uint32_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline void add(uint32_t &v, uint32_t n) { __atomic_store_n(&v, ld(v) + n, __ATOMIC_RELAXED); }
inline void sub(uint32_t &v, uint32_t n) { __atomic_store_n(&v, ld(v) - n, __ATOMIC_RELAXED); }

} // namespace

struct vz_stream {
    uint32_t cache_frames_cnt;
    vz_fr_node_t *ready;
    pthread_rwlock_t lock;
    uint8_t held[VZ_STREAM_HDR_SIZE]; // header bytes being completed
    vz_stream_hdr_t hdr;              // header in force while its chunk is consumed
    uint8_t wait_bound;               // skip chunks until a frame-boundary header
    uint8_t in_chunk;                 // hdr is in force and its data not all consumed
    uint8_t held_cnt;                 // bytes in held[] (a partial header, < 36)
    uint8_t carry_cnt;                // bytes of an incomplete checksum word
    uint8_t carry[4];
    uint32_t consumed;                // data bytes of the chunk seen so far
    uint32_t sum;                     // data checksum of the whole words so far
    uint32_t fr_done_hdr;             // frames completed from hdr
    int32_t prev_hdr_idx;             // -1: none
    int32_t prev_fr_idx;              // -1: none
    uint32_t prev_fpc;                // frames per chunk of the previous header
    uint32_t chunk_prior_filled;      // the frame this chunk continues: bytes it had
    uint32_t chunk_prior_room;        // ... and bytes it lacked (0: none)
    vz_fr_node_t *assembling;         // the frame being assembled (and, while a
                                      // checksummed chunk is open, the frames it completed)
    uint32_t asm_full;                // complete frames in 'assembling'
    uint32_t held_out;                // frames a checksummed chunk dropped before its check
    uint64_t held_out_bytes;          // ... and their bytes
    vz_fr_node_t *spare;              // a dropped block kept for the next frame
    vz_stream_state_t st;
};

/* ---- node lists ---- */

namespace {

void list_append(vz_fr_node_t **head, vz_fr_node_t *n)
{
    n->next = nullptr;
    if (!*head) {
        n->prev = n;
        *head = n;
        return;
    }
    vz_fr_node_t *tail = (*head)->prev;
    tail->next = n;
    n->prev = tail;
    (*head)->prev = n;
}

void list_unlink(vz_fr_node_t **head, vz_fr_node_t *n)
{
    vz_fr_node_t *h = *head;
    if (n == h) {
        *head = n->next;
        if (*head)
            (*head)->prev = h->prev;
    } else {
        n->prev->next = n->next;
        if (n->next)
            n->next->prev = n->prev;
        else
            h->prev = n->prev;
    }
    n->next = n->prev = nullptr;
}

void list_free(vz_fr_node_t **head)
{
    vz_fr_node_t *n = *head;
    while (n) {
        vz_fr_node_t *next = n->next;
        std::free(n);
        n = next;
    }
    *head = nullptr;
}

vz_fr_node_t *list_tail(vz_fr_node_t *head) { return head ? head->prev : nullptr; }

/* ---- header and checksum ---- */

bool _stream_hdr_verify(const uint8_t *b)
{
    vz_stream_hdr_t h;
    std::memcpy(&h, b, sizeof h);
    if (h.sync != VZ_STREAM_SYNC)
        return false;
    if (vz_stream_hash16(b, 34, 0) != h.hash16)
        return false;
    return h.chunk_len >= 1 && h.chunk_len <= VZ_STREAM_CHUNK_MAX && h.desc.frame_size >= 1 &&
           h.desc.frame_size <= VZ_STREAM_FRAME_MAX;
}

// Adds the chunk's little-endian words to the running sum. Words are counted
// from the chunk's first data byte whatever the cuts, so up to three bytes
// wait in carry[] for the next piece; a chunk's trailing partial word is not
// summed (as the sender does).
void sum_words(vz_stream_t *s, const uint8_t *p, uint32_t n)
{
    while (s->carry_cnt && n) {
        s->carry[s->carry_cnt++] = *p++;
        n--;
        if (s->carry_cnt == 4) {
            s->sum += vz_rd_u32le(s->carry);
            s->carry_cnt = 0;
        }
    }
    // Four lanes: the sum wraps modulo 2^32, so the order of the adds does
    // not matter and the loop need not wait on one accumulator.
    uint32_t lane[4] = {s->sum, 0, 0, 0};
    uint32_t w = n / 4;
    for (; w >= 4; w -= 4, p += 16) {
        uint32_t v[4];
        std::memcpy(v, p, 16);
        for (int k = 0; k < 4; k++)
            lane[k] += v[k];
    }
    for (; w; w--, p += 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        lane[0] += v;
    }
    s->sum = lane[0] + lane[1] + lane[2] + lane[3];
    for (uint32_t i = 0; i < (n & 3u); i++)
        s->carry[s->carry_cnt++] = p[i];
}

uint32_t frames_per_chunk(const vz_stream_hdr_t &h)
{
    return h.desc.frame_size < h.chunk_len ? h.chunk_len / h.desc.frame_size : 1;
}

// The header in force stops being so: its values become the "previous" ones
// the next header is checked against.
void leave_chunk(vz_stream_t *s)
{
    s->prev_hdr_idx = s->hdr.hdr_idx;
    s->prev_fr_idx = s->hdr.desc.frame_idx;
    s->prev_fpc = frames_per_chunk(s->hdr);
    s->in_chunk = 0;
    s->consumed = 0;
    s->sum = 0;
    s->carry_cnt = 0;
}

/* ---- frames ---- */

void _discard_cur_frame(vz_stream_t *s)
{
    vz_fr_node_t *tail = list_tail(s->assembling);
    if (!tail || tail->full())
        return;
    add(s->st.bytes_discarded, tail->filled);
    add(s->st.fr_discarded, 1);
    VZ_LOGD("[%s]discard frame: idx = %d\n", tail->desc.frame_idx);
    list_unlink(&s->assembling, tail);
    std::free(tail);
}

// A chunk that failed its data checksum taints every frame it touched: the
// one it continued, those it completed (held back until the check) and
// those it began. They are counted from the header, not from the nodes that
// happen to exist, so the counts do not depend on where the input was cut.
void discard_chunk_frames(vz_stream_t *s)
{
    while (vz_fr_node_t *n = s->assembling) {
        VZ_LOGD("[%s]discard frame: idx = %d\n", n->desc.frame_idx);
        list_unlink(&s->assembling, n);
        std::free(n);
    }
    s->asm_full = 0;
    s->held_out = 0; // counted below with the rest of the chunk
    s->held_out_bytes = 0;
    const uint32_t len = s->hdr.chunk_len, size = s->hdr.desc.frame_size;
    const uint32_t rest = len - (s->chunk_prior_room < len ? s->chunk_prior_room : len);
    sub(s->st.fr_assembled, s->fr_done_hdr);
    add(s->st.fr_discarded, (s->chunk_prior_room ? 1u : 0u) + rest / size + (rest % size ? 1u : 0u));
    add(s->st.bytes_discarded, s->chunk_prior_filled + len);
}

// Complete frames beyond the ready list's limit would be pushed out of it as
// soon as they reach it, oldest first: push them out here already, so that a
// chunk cut into many tiny frames holds no more blocks than the list may.
// Frames of a checksummed chunk are only counted as ready and dropped once
// the chunk passed its check; if it fails they count as discarded instead.
void drop_over_limit(vz_stream_t *s, bool cksum)
{
    const uint32_t limit = __atomic_load_n(&s->cache_frames_cnt, __ATOMIC_RELAXED);
    while (s->asm_full > limit) {
        vz_fr_node_t *n = s->assembling; // only the tail may be incomplete
        list_unlink(&s->assembling, n);
        s->asm_full--;
        if (cksum) {
            s->held_out++;
            s->held_out_bytes += n->size;
        } else {
            add(s->st.fr_ready, 1);
            add(s->st.fr_dropped, 1);
            add(s->st.bytes_discarded, n->size);
        }
        if (!s->spare || s->spare->size < n->size) {
            std::free(s->spare);
            s->spare = n;
        } else {
            std::free(n);
        }
    }
}

void node_filled(vz_stream_t *s, vz_fr_node_t *n, const uint8_t *p, uint32_t k)
{
    std::memcpy(n->data() + n->filled, p, k);
    n->filled += k;
    if (n->full()) {
        add(s->st.fr_assembled, 1);
        s->fr_done_hdr++;
        s->asm_full++;
        if (s->asm_full > __atomic_load_n(&s->cache_frames_cnt, __ATOMIC_RELAXED))
            drop_over_limit(s, s->hdr.flags & VZ_STREAM_F_CKSUM);
    }
}

// Returns false when a frame block could not be had.
bool _fr_node_add_data(vz_stream_t *s, const uint8_t *p, uint32_t n)
{
    vz_fr_node_t *tail = list_tail(s->assembling);
    if (tail) {
        // Read before filling: a completed frame may be dropped at once.
        uint32_t filled = tail->filled, size = tail->size;
        if (filled < size) {
            uint32_t k = size - filled;
            if (k > n)
                k = n;
            filled += k;
            node_filled(s, tail, p, k);
            p += k;
            n -= k;
        }
        VZ_LOGT("[%s]frame#%u assembly: %u/%u\n", (unsigned)s->hdr.desc.frame_idx, filled, size);
    }
    while (n) {
        uint32_t size = s->hdr.desc.frame_size; // 1..VZ_STREAM_FRAME_MAX: no overflow below
        size_t bytes = sizeof(vz_fr_node_t) + size;
        vz_fr_node_t *node = nullptr;
        if (s->spare && s->spare->size == size) {
            node = s->spare;
            s->spare = nullptr;
        } else {
            node = static_cast<vz_fr_node_t *>(std::malloc(bytes));
        }
        if (!node) {
            VZ_LOGE("[%s]malloc failed: %d bytes\n", (int)bytes);
            return false;
        }
        node->desc = s->hdr.desc;
        node->desc.frame_idx = (uint16_t)(s->hdr.desc.frame_idx + s->fr_done_hdr);
        if (!(s->hdr.flags & VZ_STREAM_F_META))
            node->desc.ext = 0;
        node->filled = 0;
        node->size = size;
        list_append(&s->assembling, node);
        uint32_t k = size < n ? size : n;
        node_filled(s, node, p, k);
        p += k;
        n -= k;
    }
    return true;
}

// Moves the completed frames to the ready list, then trims it to its limit
// (oldest out first).
void _fr_list_refresh(vz_stream_t *s)
{
    vz_fr_node_t *head = s->assembling;
    if (head && head->full()) {
        vz_fr_node_t *tail = head->prev;
        vz_fr_node_t *keep = tail->full() ? nullptr : tail;
        uint32_t moved = 0;
        for (vz_fr_node_t *n = head; n && n != keep; n = n->next)
            moved++;
        if (keep)
            list_unlink(&s->assembling, keep);
        pthread_rwlock_wrlock(&s->lock);
        vz_fr_node_t *moving = s->assembling;
        if (!s->ready) {
            s->ready = moving;
        } else {
            vz_fr_node_t *rtail = s->ready->prev, *mtail = moving->prev;
            rtail->next = moving;
            moving->prev = rtail;
            s->ready->prev = mtail;
        }
        add(s->st.fr_ready, moved);
        add(s->st.rdy_in_buf, moved);
        pthread_rwlock_unlock(&s->lock);
        s->asm_full = 0;
        s->assembling = keep;
        if (keep)
            keep->prev = keep;
        VZ_LOGT("[%s]assembly %u frames to ready list\n", moved);
    }

    uint32_t rdy = ld(s->st.rdy_in_buf);
    if (rdy > ld(s->st.rdy_max_wl))
        __atomic_store_n(&s->st.rdy_max_wl, rdy, __ATOMIC_RELAXED);
    uint32_t limit = __atomic_load_n(&s->cache_frames_cnt, __ATOMIC_RELAXED);
    if (rdy <= limit)
        return;
    uint32_t d = rdy - limit;
    VZ_LOGD("[%s]discard frames: frame buffer is full (%d/%d)\n", (int)d,
            (int)(d + ld(s->st.fr_dropped)));
    pthread_rwlock_wrlock(&s->lock);
    // A caller may have fetched since the count was read.
    rdy = ld(s->st.rdy_in_buf);
    d = rdy > limit ? rdy - limit : 0;
    for (; d && s->ready; d--) {
        vz_fr_node_t *n = s->ready;
        list_unlink(&s->ready, n);
        add(s->st.bytes_discarded, n->size);
        sub(s->st.rdy_in_buf, 1);
        add(s->st.fr_dropped, 1);
        VZ_LOGD("[%s]discard frame: idx = %d\n", n->desc.frame_idx);
        std::free(n);
    }
    pthread_rwlock_unlock(&s->lock);
}

/* ---- parsing ---- */

// A valid header sits in held[]: decide whether its chunk is taken, skipped
// or ends the frame being assembled.
void take_header(vz_stream_t *s, uint32_t pos, uint32_t total)
{
    vz_stream_hdr_t &h = s->hdr;
    std::memcpy(&h, s->held, sizeof h);
    s->held_cnt = 0;
    s->consumed = 0;
    s->sum = 0;
    s->carry_cnt = 0;
    s->fr_done_hdr = 0;
    const bool bound = h.fr_bound & VZ_STREAM_FR_BOUND;

    if (s->wait_bound) {
        if (!bound) {
            // Its data is passed over by the search, like any bytes after a loss.
            VZ_LOGT("[%s]HDR skip: no fr-bound @ %u/%u \n", pos, total);
            leave_chunk(s);
            return;
        }
        s->wait_bound = 0;
        s->prev_hdr_idx = -1;
    }
    if (bound) {
        vz_fr_node_t *tail = list_tail(s->assembling);
        if (tail && !tail->full()) {
            VZ_LOGD("[%s]discard frame: frame bound met, prev not complete\n");
            _discard_cur_frame(s);
            s->prev_hdr_idx = -1;
        } else if (ld(s->st.fr_assembled) > 0 && s->prev_fr_idx >= 0) {
            uint16_t expect = (uint16_t)(s->prev_fr_idx + s->prev_fpc);
            if (expect != h.desc.frame_idx)
                VZ_LOGD("[%s]missing frame: jumpping frame idx (prev=%d, cur=%d)\n",
                        (int)(int16_t)expect, (int)(int16_t)h.desc.frame_idx);
        }
    } else {
        const bool counter_ok =
            s->prev_hdr_idx < 0 || h.hdr_idx == (uint16_t)(s->prev_hdr_idx + 1);
        if (s->prev_fr_idx >= 0 && s->prev_fr_idx != h.desc.frame_idx) {
            VZ_LOGD("[%s]discard frame: frame idx not consist (prev=%d, cur=%d)\n", s->prev_fr_idx,
                    (int)h.desc.frame_idx);
            _discard_cur_frame(s);
            s->prev_hdr_idx = -1;
            if (!counter_ok) {
                // Chunks were lost as well: this one may continue a frame
                // whose start is gone, so it cannot begin one.
                s->wait_bound = 1;
                leave_chunk(s);
                return;
            }
        } else if (!counter_ok) {
            VZ_LOGD("[%s]discard frame: stream hdr idx not correct (prev=%d, cur=%d)\n",
                    s->prev_hdr_idx, (int)h.hdr_idx);
            s->wait_bound = 1;
            _discard_cur_frame(s);
            leave_chunk(s);
            return;
        }
    }
    vz_fr_node_t *tail = list_tail(s->assembling);
    const bool partial = tail && !tail->full();
    s->chunk_prior_filled = partial ? tail->filled : 0;
    s->chunk_prior_room = partial ? tail->size - tail->filled : 0;
    s->in_chunk = 1;
}

} // namespace

// Both header finders log the same values; the completion's text has a
// space before the colon.
#define LOG_HDR_VALUES(h)                                                                          \
    (int)(h).hdr_idx, (int)(h).chunk_len, (int)(h).desc.frame_size, (int)(h).desc.frame_idx,      \
        (int)(h).desc.frame_format, (h).fr_bound & 1, (h).flags & 1,                               \
        ((h).flags & VZ_STREAM_F_META) ? (int)(h).desc.ext : 0

namespace {

// Searches p[0..n) for a header; returns the bytes used. A candidate cut by
// the end of the input is kept in held[] to be completed by the next feed.
uint32_t _sync_stream_hdr(vz_stream_t *s, const uint8_t *p, uint32_t n, bool *found)
{
    uint32_t i = 0;
    *found = false;
    while (i < n) {
        const void *q = std::memchr(p + i, SYNC0, n - i);
        if (!q) {
            i = n;
            break;
        }
        i = (uint32_t)(static_cast<const uint8_t *>(q) - p);
        if (i + 1 == n) { // a trailing FB may begin a header
            s->held[0] = SYNC0;
            s->held_cnt = 1;
            add(s->st.bytes_discarded, i);
            return n;
        }
        if (p[i + 1] != SYNC1) {
            i++;
            continue;
        }
        if (n - i < (uint32_t)HDR) {
            std::memcpy(s->held, p + i, n - i);
            s->held_cnt = (uint8_t)(n - i);
            add(s->st.bytes_discarded, i);
            return n;
        }
        if (_stream_hdr_verify(p + i)) {
            std::memcpy(s->held, p + i, HDR);
            s->held_cnt = HDR;
            vz_stream_hdr_t h;
            std::memcpy(&h, p + i, sizeof h);
            VZ_LOGT("[%s]HDR found: idx/len=%d/%d (frlen=%d,idx=%d,fmt=%d,b=%d,e=%d,mlen=%d)\n",
                    LOG_HDR_VALUES(h));
            add(s->st.bytes_discarded, i);
            *found = true;
            return i + HDR;
        }
        i++;
    }
    add(s->st.bytes_discarded, n);
    return n;
}

// Completes a partial header from p[0..n); returns the bytes used. When the
// completed bytes are no header, every byte held is searched again, so a
// real header that began inside them is not lost to the cut.
uint32_t complete_hdr(vz_stream_t *s, const uint8_t *p, uint32_t n, bool *found)
{
    uint32_t k = (uint32_t)(HDR - s->held_cnt);
    if (k > n)
        k = n;
    std::memcpy(s->held + s->held_cnt, p, k);
    s->held_cnt = (uint8_t)(s->held_cnt + k);
    *found = false;
    const bool sync_ok = s->held_cnt < 2 || s->held[1] == SYNC1;
    if (sync_ok && s->held_cnt < HDR)
        return k;
    if (sync_ok && _stream_hdr_verify(s->held)) {
        vz_stream_hdr_t h;
        std::memcpy(&h, s->held, sizeof h);
        vz_log(nullptr, LOG_LEVEL_TRACE, "TRC",
               "[%s]HDR found : idx/len=%d/%d (frlen=%d,idx=%d,fmt=%d,b=%d,e=%d,mlen=%d)\n",
               "_sync_stream_hdr", LOG_HDR_VALUES(h));
        *found = true;
        return k;
    }
    uint32_t m = s->held_cnt, j = 1;
    for (; j < m; j++)
        if (s->held[j] == SYNC0 && (j + 1 == m || s->held[j + 1] == SYNC1))
            break;
    add(s->st.bytes_discarded, j);
    std::memmove(s->held, s->held + j, m - j);
    s->held_cnt = (uint8_t)(m - j);
    return k;
}

uint32_t feed_chunk(vz_stream_t *s, const uint8_t *p, uint32_t n, uint32_t pos,
                    uint32_t total)
{
    const vz_stream_hdr_t &h = s->hdr;
    uint32_t left = h.chunk_len - s->consumed;
    if (n > left)
        n = left;
    s->consumed += n;
    const bool cksum = h.flags & VZ_STREAM_F_CKSUM;
    if (cksum)
        sum_words(s, p, n);
    const bool done = s->consumed == h.chunk_len;
    if (done && cksum && s->sum != h.desc.ext) {
        VZ_LOGD("[%s]discard frame: verify data checksum failed: sidx=%d\n", (int)h.hdr_idx);
        discard_chunk_frames(s);
        s->wait_bound = 1;
        leave_chunk(s);
    } else if (!_fr_node_add_data(s, p, n)) {
        // The rest of this frame has nowhere to go: give it up and wait for
        // the next frame rather than start one from its middle. Frames this
        // chunk completed cannot be checked any more.
        if (cksum)
            discard_chunk_frames(s);
        else
            _discard_cur_frame(s);
        s->wait_bound = 1;
        leave_chunk(s);
        _fr_list_refresh(s);
    } else {
        if (done)
            leave_chunk(s);
        if (done && s->held_out) {
            VZ_LOGD("[%s]discard frames: frame buffer is full (%d/%d)\n", (int)s->held_out,
                    (int)(s->held_out + ld(s->st.fr_dropped)));
            add(s->st.fr_ready, s->held_out);
            add(s->st.fr_dropped, s->held_out);
            add(s->st.bytes_discarded, (uint32_t)s->held_out_bytes);
            s->held_out = 0;
            s->held_out_bytes = 0;
        }
        // A checksummed chunk's frames wait for its check.
        if (!cksum || done)
            _fr_list_refresh(s);
    }
    VZ_LOGT("[%s]raw @ %u/%u[data use %u]\n", pos + n, total, n);
    return n;
}

} // namespace

/* ---- interface ---- */

vz_stream_t *vz_stream_create(const vz_stream_cfg_t *cfg)
{
    vz_stream_t *s = static_cast<vz_stream_t *>(std::calloc(1, sizeof *s));
    if (!s)
        return nullptr;
    s->cache_frames_cnt = cfg ? cfg->cache_frames_cnt : 0;
    if (pthread_rwlock_init(&s->lock, nullptr) != 0)
        vz_fatal_exit(__func__, "pthread_rwlock_init", -1);
    vz_stream_reset(s);
    return s;
}

void vz_stream_destroy(vz_stream_t *s)
{
    if (!s)
        return;
    vz_stream_reset(s);
    std::free(s->spare);
    pthread_rwlock_destroy(&s->lock);
    std::free(s);
}

void vz_stream_reset(vz_stream_t *s)
{
    if (!s)
        return;
    list_free(&s->assembling);
    s->asm_full = 0;
    s->held_out = 0;
    s->held_out_bytes = 0;
    std::memset(s->held, 0, sizeof s->held);
    std::memset(&s->hdr, 0, sizeof s->hdr);
    s->held_cnt = 0;
    s->in_chunk = 0;
    s->consumed = 0;
    s->sum = 0;
    s->carry_cnt = 0;
    s->fr_done_hdr = 0;
    s->prev_hdr_idx = -1;
    s->prev_fr_idx = -1;
    s->prev_fpc = 1;
    s->wait_bound = 1;
    // Frames of an earlier capture must never reach a later one.
    pthread_rwlock_wrlock(&s->lock);
    list_free(&s->ready);
    for (uint32_t *f : {&s->st.fr_assembled, &s->st.fr_ready, &s->st.fr_discarded, &s->st.fr_dropped,
                        &s->st.rdy_in_buf, &s->st.rdy_max_wl, &s->st.bytes_discarded})
        __atomic_store_n(f, 0u, __ATOMIC_RELAXED);
    gettimeofday(&s->st.reset_time, nullptr);
    pthread_rwlock_unlock(&s->lock);
    VZ_LOGT("[%s] stream reset\n");
}

void vz_stream_set_cfg(vz_stream_t *s, const vz_stream_cfg_t *cfg)
{
    if (s && cfg)
        __atomic_store_n(&s->cache_frames_cnt, cfg->cache_frames_cnt, __ATOMIC_RELAXED);
}

vz_stream_cfg_t *vz_stream_get_cfg(vz_stream_t *s, vz_stream_cfg_t *cfg)
{
    if (s && cfg)
        cfg->cache_frames_cnt = __atomic_load_n(&s->cache_frames_cnt, __ATOMIC_RELAXED);
    return cfg;
}

bool vz_stream_feed_input(vz_stream_t *s, const uint8_t *data, int len)
{
    if (!s)
        return false;
    VZ_LOGT("[%s]---- raw bytes: %u -----\n", (unsigned)(len > 0 ? len : 0));
    if (len > 0 && data) {
        const uint32_t total = (uint32_t)len;
        uint32_t pos = 0;
        while (pos < total) {
            if (s->in_chunk) {
                pos += feed_chunk(s, data + pos, total - pos, pos, total);
                continue;
            }
            bool found;
            uint32_t used = s->held_cnt ? complete_hdr(s, data + pos, total - pos, &found)
                                        : _sync_stream_hdr(s, data + pos, total - pos, &found);
            pos += used;
            VZ_LOGT("[%s]raw @ %u/%u: sync hdr use %u [valid=%u, len=%u, skip=%u]\n", pos, total,
                    used, found ? 1u : 0u, found ? (unsigned)HDR : 0u,
                    found && used > (uint32_t)HDR ? used - HDR : (found ? 0u : used));
            if (found)
                take_header(s, pos, total);
            else if (s->held_cnt)
                VZ_LOGT("[%s]partial hdr found: %u/%u.\n", (unsigned)s->held_cnt,
                        (unsigned)(HDR - s->held_cnt));
            else
                VZ_LOGT("[%s]not find hdr: skip %u bytes\n", used);
        }
    }
    return ld(s->st.rdy_in_buf) > 0;
}

uint32_t vz_stream_fetch_frames(vz_stream_t *s, uint8_t *dst, uint32_t room, uint32_t max_cnt,
                                vz_frame_desc_t *desc, bool peek)
{
    if (!s || max_cnt == 0 || ld(s->st.rdy_in_buf) == 0)
        return 0;
    if (peek && !dst) {
        uint32_t n = ld(s->st.rdy_in_buf);
        return n < max_cnt ? n : max_cnt;
    }
    if (peek)
        pthread_rwlock_rdlock(&s->lock);
    else
        pthread_rwlock_wrlock(&s->lock);
    // Counted under the lock: another fetcher may have taken frames since
    // the count was read, and a frame reported is a frame delivered.
    uint32_t n = 0;
    vz_fr_node_t *node = s->ready;
    while (node && n < max_cnt) {
        vz_fr_node_t *next = node->next;
        if (n == 0 && desc)
            *desc = node->desc;
        if (dst && room) {
            uint32_t k = node->filled < room ? node->filled : room;
            std::memcpy(dst, node->data(), k);
            dst += k;
            room -= k;
        }
        if (!peek) {
            list_unlink(&s->ready, node);
            sub(s->st.rdy_in_buf, 1);
            std::free(node);
        }
        n++;
        node = next;
    }
    pthread_rwlock_unlock(&s->lock);
    return n;
}

vz_stream_state_t *vz_stream_get_state(vz_stream_t *s, vz_stream_state_t *st)
{
    if (!s || !st)
        return st;
    pthread_rwlock_rdlock(&s->lock);
    st->fr_assembled = ld(s->st.fr_assembled);
    st->fr_ready = ld(s->st.fr_ready);
    st->fr_discarded = ld(s->st.fr_discarded);
    st->fr_dropped = ld(s->st.fr_dropped);
    st->rdy_in_buf = ld(s->st.rdy_in_buf);
    st->rdy_max_wl = ld(s->st.rdy_max_wl);
    st->bytes_discarded = ld(s->st.bytes_discarded);
    st->reset_time = s->st.reset_time;
    pthread_rwlock_unlock(&s->lock);
    return st;
}
