// Recording writer: streams, properties with undo chains, frames and seek
// tables in the OpenNI recording layout.
//
// Each record is built whole in one buffer and written with one call at the
// end of the file, on an unbuffered stream: a failed write is seen at once,
// and the file is cut back to where the record began, so what was recorded
// before stays readable. The file header's max node id is patched as each
// stream opens, so that a recording whose writer never closed still opens.
#define _FILE_OFFSET_BITS 64

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "record/vz_oni.h"

namespace {

constexpr uint32_t kRecBufSize = 3 * 1024 * 1024 + 297;
constexpr size_t kCachedNameMax = 47;

} // namespace

// A hasher of our own, hidden, keeps the map's template code out of the
// shared library's exported symbols (std templates are default-visible).
struct __attribute__((visibility("hidden"))) oni_name_hash {
    size_t operator()(const std::string &s) const noexcept { return std::hash<std::string>{}(s); }
};
using oni_prop_cache_t = std::unordered_map<std::string, uint64_t, oni_name_hash>;

struct oni_ostream {
    bool data_begun = false;
    oni_stream_info_t info{};
    std::string name; // owned: the node-added record is rewritten with it at close
    uint32_t node_id = 0;
    uint32_t codec = ONI_CODEC_NONE;
    uint32_t frame_count = 0;
    oni_writer_t *writer = nullptr;
    uint64_t node_added_pos = 0;
    uint64_t last_frame_pos = 0;
    oni_prop_cache_t props; // name -> offset of its last record in this stream
    uint64_t last_timestamp = 0;
    std::vector<oni_seek_entry_t> seek;
};

struct oni_writer {
    uint8_t *buf = nullptr;
    size_t cap = 0;
    size_t cur = 0;
    FILE *fp = nullptr;
    uint32_t max_node_id = 0;
    oni_ostream_t *streams[ONI_MAX_STREAMS] = {};
    uint32_t config_id = 0;
};

namespace {

// ---- record building ----

bool ensure(oni_writer_t *w, uint64_t extra)
{
    uint64_t need;
    if (!vz_add_u64(w->cur, extra, &need) || need > UINT32_MAX) {
        VZ_LOGE("[%s]record too large: %llu bytes\n", (unsigned long long)need);
        return false;
    }
    if (need <= w->cap)
        return true;
    uint8_t *nb = static_cast<uint8_t *>(std::realloc(w->buf, need));
    if (!nb) {
        VZ_LOGE("[%s]cannot grow the record buffer to %llu bytes\n", (unsigned long long)need);
        return false;
    }
    w->buf = nb;
    w->cap = need;
    return true;
}

void rec_begin(oni_writer_t *w, uint32_t type, uint32_t node_id, uint64_t undo)
{
    uint8_t *h = w->buf;
    vz_wr_u32le(h + 0, ONI_REC_MAGIC);
    vz_wr_u32le(h + 4, type);
    vz_wr_u32le(h + 8, node_id);
    vz_wr_u32le(h + 12, ONI_REC_HDR_SIZE);
    vz_wr_u32le(h + 16, 0);
    vz_wr_u64le(h + 20, undo);
    w->cur = ONI_REC_HDR_SIZE;
}

bool put_bytes(oni_writer_t *w, const void *p, size_t n)
{
    if (!ensure(w, n))
        return false;
    if (n)
        std::memcpy(w->buf + w->cur, p, n);
    w->cur += n;
    vz_wr_u32le(w->buf + 12, (uint32_t)w->cur);
    return true;
}

bool put_u32(oni_writer_t *w, uint32_t v)
{
    uint8_t b[4];
    vz_wr_u32le(b, v);
    return put_bytes(w, b, 4);
}

bool put_u64(oni_writer_t *w, uint64_t v)
{
    uint8_t b[8];
    vz_wr_u64le(b, v);
    return put_bytes(w, b, 8);
}

// Length with the zero byte, at most 256: a longer string is cut to 255 characters.
bool put_str(oni_writer_t *w, const char *s)
{
    size_t len = strnlen(s, ONI_STR_MAX - 1);
    char tmp[ONI_STR_MAX];
    std::memcpy(tmp, s, len);
    tmp[len] = 0;
    return put_u32(w, (uint32_t)(len + 1)) && put_bytes(w, tmp, len + 1);
}

void set_payload_size(oni_writer_t *w, uint32_t n)
{
    vz_wr_u32le(w->buf + 16, n);
}

bool put_payload(oni_writer_t *w, const void *p, size_t n)
{
    size_t fields = w->cur;
    if (!put_bytes(w, p, n))
        return false;
    vz_wr_u32le(w->buf + 12, (uint32_t)fields);
    set_payload_size(w, (uint32_t)n);
    return true;
}

uint64_t tell(oni_writer_t *w)
{
    off_t p = ftello(w->fp);
    return p < 0 ? 0 : (uint64_t)p;
}

// Writes the record built in the buffer at the current position. On failure
// the file is cut back to where the record began (when writing at the end).
bool rec_write(oni_writer_t *w)
{
    off_t start = ftello(w->fp);
    size_t n = w->cur;
    errno = 0;
    if (start >= 0 && std::fwrite(w->buf, 1, n, w->fp) == n && std::fflush(w->fp) == 0)
        return true;
    int err = errno;
    VZ_LOGE("[%s]write of %zu bytes at fpos=%lld failed: errno=%d\n", n, (long long)start, err);
    std::clearerr(w->fp);
    if (start >= 0) {
        if (ftruncate(fileno(w->fp), start) != 0)
            VZ_LOGE("[%s]cannot cut the file back to %lld: errno=%d\n", (long long)start, errno);
        fseeko(w->fp, start, SEEK_SET);
    }
    return false;
}

bool write_file_header(oni_writer_t *w)
{
    uint8_t h[ONI_FILE_HDR_SIZE];
    std::memcpy(h, "NI10", 4);
    h[4] = 1;
    h[5] = 0;
    vz_wr_u16le(h + 6, 1);
    vz_wr_u32le(h + 8, 0);
    vz_wr_u64le(h + 12, UINT64_MAX);
    vz_wr_u32le(h + 20, w->max_node_id);
    errno = 0;
    if (std::fwrite(h, 1, sizeof h, w->fp) != sizeof h || std::fflush(w->fp) != 0) {
        VZ_LOGE("[%s]write of the file header failed: errno=%d\n", errno);
        std::clearerr(w->fp);
        return false;
    }
    return true;
}

// Writes 'len' bytes at 'pos' and returns to the end of the file.
bool rewrite_at(oni_writer_t *w, uint64_t pos, const void *p, size_t len)
{
    off_t end = ftello(w->fp);
    bool ok = end >= 0 && fseeko(w->fp, (off_t)pos, SEEK_SET) == 0 &&
              std::fwrite(p, 1, len, w->fp) == len && std::fflush(w->fp) == 0;
    if (!ok) {
        VZ_LOGE("[%s]rewrite of %zu bytes at fpos=%llu failed: errno=%d\n", len,
                (unsigned long long)pos, errno);
        std::clearerr(w->fp);
    }
    if (end < 0 || fseeko(w->fp, end, SEEK_SET) != 0)
        ok = false;
    return ok;
}

bool patch_max_node_id(oni_writer_t *w)
{
    uint8_t b[4];
    vz_wr_u32le(b, w->max_node_id);
    return rewrite_at(w, 20, b, 4);
}

// node-added record: frame count and max timestamp provisional until close.
bool build_node_added(oni_writer_t *w, const oni_ostream_t *s, uint32_t frames, uint64_t max_ts,
                      uint64_t seek_pos)
{
    rec_begin(w, ONI_REC_NODE_ADDED, s->node_id, 0);
    return put_str(w, s->name.c_str()) && put_u32(w, s->info.node_type) && put_u32(w, s->codec) &&
           put_u32(w, frames) && put_u64(w, 0) && put_u64(w, max_ts) && put_u64(w, seek_pos);
}

bool write_simple(oni_writer_t *w, uint32_t type, uint32_t node_id, uint64_t undo)
{
    rec_begin(w, type, node_id, undo);
    return rec_write(w);
}

int prop_int(oni_ostream_t *s, const char *name, uint64_t v)
{
    return oni_ostream_set_property(s, ONI_PROP_INT, name, &v, 8);
}

int prop_gen(oni_ostream_t *s, const char *name, const void *p, uint32_t n)
{
    return oni_ostream_set_property(s, ONI_PROP_GENERAL, name, p, n);
}

uint32_t supported_formats_bit(uint32_t pf)
{
    switch (pf) {
    case 100: case 101: case 102: case 103: return 8;
    case 200: return 1;
    case 201: return 2;
    case 202: return 4;
    case 203: return 8;
    case 204: return 16;
    default: return 0;
    }
}

uint32_t xn_pixel_format(uint32_t pf)
{
    switch (pf) {
    case 100: case 101: case 102: case 103: return 4;
    case 200: return 1;
    case 201: return 2;
    case 202: return 3;
    case 203: return 4;
    case 204: return 5;
    default: return 0;
    }
}

bool write_standard_props(oni_ostream_t *s)
{
    const oni_stream_info_t &in = s->info;
    uint64_t frame_size = (uint64_t)in.width * in.height * in.bytes_per_pixel;
    int rc = prop_int(s, "oniRequiredFrameSize", frame_size);
    rc |= prop_int(s, "xnIsGenerating", 1);
    if (in.pixel_format == 100 || in.pixel_format == 101)
        rc |= prop_int(s, "xnDeviceMaxDepth", in.max_value);
    rc |= prop_int(s, "xnSupportedMapOutputModesCount", 1);
    uint8_t mode[12];
    vz_wr_u32le(mode, in.width);
    vz_wr_u32le(mode + 4, in.height);
    vz_wr_u32le(mode + 8, in.fps);
    rc |= prop_gen(s, "xnSupportedMapOutputModes", mode, sizeof mode);
    rc |= prop_gen(s, "xnMapOutputMode", mode, sizeof mode);
    uint8_t zeros[12] = {};
    if (in.pixel_format != 0) {
        uint8_t bits[4];
        vz_wr_u32le(bits, supported_formats_bit(in.pixel_format));
        rc |= prop_gen(s, "xnSupportedPixelFormats", bits, sizeof bits);
        rc |= prop_int(s, "xnPixelFormat", xn_pixel_format(in.pixel_format));
        rc |= prop_int(s, "oniPixelFormat", in.pixel_format);
    }
    rc |= prop_gen(s, "xnCropping", zeros, sizeof zeros);
    return rc == 0;
}

uint64_t now_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

} // namespace

extern "C" {

const char *oni_node_type_name(uint32_t node_type)
{
    switch (node_type) {
    case ONI_NODE_DEVICE: return "Device";
    case ONI_NODE_DEPTH: return "Depth";
    case ONI_NODE_IMAGE: return "Image";
    case ONI_NODE_IR: return "IR";
    default: return "Invalid";
    }
}

oni_writer_t *oni_writer_open(const char *path)
{
    if (!path)
        return nullptr;
    oni_writer_t *w = new (std::nothrow) oni_writer_t;
    if (!w)
        return nullptr;
    w->fp = std::fopen(path, "wb+");
    if (!w->fp) {
        VZ_LOGE("[%s]open file failed: %s, errno=%d\n", path, errno);
        delete w;
        return nullptr;
    }
    // Records are written whole, one call each: no stdio buffer in between.
    setvbuf(w->fp, nullptr, _IONBF, 0);
    w->buf = static_cast<uint8_t *>(std::malloc(kRecBufSize));
    if (!w->buf || !write_file_header(w)) {
        std::fclose(w->fp);
        std::free(w->buf);
        delete w;
        return nullptr;
    }
    w->cap = kRecBufSize;
    return w;
}

oni_ostream_t *oni_ostream_open_codec(oni_writer_t *w, const oni_stream_info_t *info,
                                      uint32_t codec)
{
    if (!w || !info || !w->fp || !w->cap || (codec != ONI_CODEC_NONE && codec != ONI_CODEC_16ZT))
        return nullptr;
    unsigned slot = 0;
    while (slot < ONI_MAX_STREAMS && w->streams[slot])
        slot++;
    if (slot == ONI_MAX_STREAMS)
        return nullptr;
    oni_ostream_t *s = new (std::nothrow) oni_ostream_t;
    if (!s)
        return nullptr;
    s->info = *info;
    s->name = info->name ? info->name : oni_node_type_name(info->node_type);
    if (s->name.size() > ONI_STR_MAX - 1)
        s->name.resize(ONI_STR_MAX - 1);
    s->info.name = nullptr;
    s->codec = codec;
    s->node_id = w->max_node_id + 1;
    s->writer = w;
    s->node_added_pos = tell(w);
    if (!build_node_added(w, s, ONI_FRAME_COUNT_UNKNOWN, UINT64_MAX, 0) || !rec_write(w)) {
        delete s;
        return nullptr;
    }
    w->max_node_id = s->node_id;
    w->streams[slot] = s;
    bool ok = patch_max_node_id(w);
    if (ok && info->node_type != ONI_NODE_DEVICE)
        ok = write_standard_props(s);
    if (ok)
        ok = write_simple(w, ONI_REC_NODE_STATE_READY, s->node_id, 0);
    if (!ok) {
        // The node stays in its slot (its id is taken); nothing more goes into it.
        s->writer = nullptr;
        return nullptr;
    }
    return s;
}

oni_ostream_t *oni_ostream_open(oni_writer_t *w, const oni_stream_info_t *info)
{
    return oni_ostream_open_codec(w, info, ONI_CODEC_NONE);
}

int oni_ostream_set_property(oni_ostream_t *s, int kind, const char *name, const void *data,
                             uint32_t size)
{
    if (!s || !s->writer || !s->writer->fp || !name || !data)
        return -1;
    oni_writer_t *w = s->writer;
    uint32_t type;
    switch (kind) {
    case ONI_PROP_GENERAL: type = ONI_REC_GENERAL_PROP; break;
    case ONI_PROP_INT: type = ONI_REC_INT_PROP; break;
    case ONI_PROP_REAL: type = ONI_REC_REAL_PROP; break;
    case ONI_PROP_STRING: type = ONI_REC_STRING_PROP; break;
    default: return -1;
    }
    uint64_t pos = tell(w);
    uint64_t undo = 0;
    oni_prop_cache_t::iterator it = s->props.end();
    size_t nlen = strnlen(name, ONI_STR_MAX);
    if (nlen <= kCachedNameMax) {
        try {
            it = s->props.emplace(std::string(name, nlen), 0).first;
        } catch (const std::bad_alloc &) {
            vz_fatal_exit(__func__, "property cache", -1);
        }
        undo = it->second;
    }
    rec_begin(w, type, s->node_id, undo);
    bool ok = put_str(w, name);
    switch (kind) {
    case ONI_PROP_GENERAL:
        ok = ok && put_u32(w, size) && put_bytes(w, data, size);
        break;
    case ONI_PROP_INT:
    case ONI_PROP_REAL: {
        uint64_t v;
        std::memcpy(&v, data, 8);
        ok = ok && put_u32(w, 8) && put_u64(w, v);
        break;
    }
    default:
        ok = ok && put_str(w, static_cast<const char *>(data));
        break;
    }
    ok = ok && rec_write(w);
    if (ok && it != s->props.end())
        it->second = pos;
    return ok ? 0 : -1;
}

int oni_ostream_save_frame(oni_ostream_t *s, const void *data, uint32_t size, uint64_t timestamp)
{
    if (!s || !data || !s->writer || !s->writer->fp || size == 0)
        return -1;
    oni_writer_t *w = s->writer;
    uint64_t pos = tell(w);
    if (!s->data_begun) {
        rec_begin(w, ONI_REC_NODE_DATA_BEGIN, s->node_id, 0);
        if (!put_u32(w, ONI_FRAME_COUNT_UNKNOWN) || !put_u64(w, UINT64_MAX) || !rec_write(w))
            return -1;
        s->data_begun = true;
    }
    if (timestamp == 0)
        timestamp = now_us();
    rec_begin(w, ONI_REC_NEW_DATA, s->node_id, s->last_frame_pos);
    if (!put_u64(w, timestamp) || !put_u32(w, s->frame_count + 1))
        return -1;
    if (s->codec == ONI_CODEC_16ZT) {
        // Worst case: a table of every sample (2 bytes each) plus three bytes
        // per further sample, so 2 x size + 16 can be too small.
        uint64_t room = 3 * (uint64_t)size + 16;
        if (!ensure(w, room))
            return -1;
        uint32_t out = (uint32_t)room;
        int rc = oni_16zt_compress(static_cast<const uint16_t *>(data), size, w->buf + w->cur,
                                   &out, s->info.max_value);
        if (rc != ONI_CODEC_OK) {
            VZ_LOGE("[%s] compress data failed\n");
            return -1;
        }
        size_t fields = w->cur;
        w->cur += out;
        set_payload_size(w, out);
        vz_wr_u32le(w->buf + 12, (uint32_t)fields);
    } else if (!put_payload(w, data, size)) {
        return -1;
    }
    if (!rec_write(w))
        return -1;
    s->frame_count++;
    s->last_timestamp = timestamp;
    s->last_frame_pos = pos;
    try {
        s->seek.push_back(oni_seek_entry_t{timestamp, w->config_id, pos});
    } catch (const std::bad_alloc &) {
        vz_fatal_exit(__func__, "seek table", -3);
    }
    return 0;
}

int oni_ostream_close(oni_ostream_t *s)
{
    if (!s || !s->writer)
        return 0;
    oni_writer_t *w = s->writer;
    s->writer = nullptr;
    if (!w->fp)
        return -1;
    bool ok = write_simple(w, ONI_REC_NODE_REMOVED, s->node_id, s->node_added_pos);
    uint64_t table_pos = tell(w);
    // The table is always written whole, however long the recording.
    rec_begin(w, ONI_REC_SEEK_TABLE, s->node_id, 0);
    uint64_t table_bytes = (uint64_t)(s->seek.size() + 1) * ONI_SEEK_ENTRY_SIZE;
    bool built = ensure(w, table_bytes);
    if (built) {
        uint8_t *p = w->buf + w->cur;
        std::memset(p, 0, ONI_SEEK_ENTRY_SIZE);
        p += ONI_SEEK_ENTRY_SIZE;
        for (const oni_seek_entry_t &e : s->seek) {
            vz_wr_u64le(p, e.timestamp);
            vz_wr_u32le(p + 8, e.config_id);
            vz_wr_u64le(p + 12, e.offset);
            p += ONI_SEEK_ENTRY_SIZE;
        }
        w->cur += table_bytes;
        set_payload_size(w, (uint32_t)table_bytes);
    }
    bool table_ok = ok && built && rec_write(w);
    // Without its table the stream keeps the provisional node record: readers
    // then take it as unfinished and scan, which they can always do.
    if (table_ok) {
        if (build_node_added(w, s, s->frame_count, s->last_timestamp, table_pos))
            table_ok = rewrite_at(w, s->node_added_pos, w->buf, w->cur);
        else
            table_ok = false;
    }
    std::vector<oni_seek_entry_t>().swap(s->seek);
    oni_prop_cache_t().swap(s->props);
    return table_ok ? 0 : -1;
}

int oni_writer_flush(oni_writer_t *w)
{
    if (!w || !w->fp)
        return -1;
    return std::fflush(w->fp) == 0 ? 0 : -1;
}

int oni_writer_close(oni_writer_t *w)
{
    if (!w)
        return -1;
    int rc = 0;
    for (oni_ostream_t *&s : w->streams) {
        if (!s)
            continue;
        if (oni_ostream_close(s) != 0)
            rc = -1;
        delete s;
        s = nullptr;
    }
    if (w->fp) {
        if (!write_simple(w, ONI_REC_END, 0, 0))
            rc = -1;
        if (fseeko(w->fp, 0, SEEK_SET) != 0 || !write_file_header(w))
            rc = -1;
        if (std::fclose(w->fp) != 0)
            rc = -1;
        w->fp = nullptr;
    }
    std::free(w->buf);
    delete w;
    return rc;
}

} // extern "C"

int oni_writer_abandon(oni_writer_t *w)
{
    if (!w)
        return -1;
    for (oni_ostream_t *&s : w->streams) {
        delete s;
        s = nullptr;
    }
    int rc = 0;
    if (w->fp && std::fclose(w->fp) != 0)
        rc = -1;
    w->fp = nullptr;
    std::free(w->buf);
    delete w;
    return rc;
}
