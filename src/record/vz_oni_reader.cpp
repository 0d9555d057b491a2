// Recording reader: record parsing, the property callback, sequential frame
// reads, rewind, and seeking through the seek table or by scanning.
//
// Every count and size taken from the file is checked in 64 bits against the
// file's own size before it is used to allocate or read. A record cut off by
// the end of the file (a writer that never closed) reads as the end of the
// file, so every complete frame before the cut can be read.
#define _FILE_OFFSET_BITS 64

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "record/vz_oni.h"

namespace {

constexpr uint32_t kReadBufSize = 3 * 1024 * 1024 + 256;
constexpr uint32_t kMagicWindow = 128;

uint64_t ftell64(FILE *fp)
{
    off_t p = ftello(fp);
    return p < 0 ? 0 : (uint64_t)p;
}

uint64_t file_size(FILE *fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || st.st_size < 0)
        return 0;
    return (uint64_t)st.st_size;
}

// Decoding cursor over the current record's fields.
struct Cursor {
    const uint8_t *p;
    uint32_t len;
    uint32_t idx;
    bool bad;

    bool take(uint32_t n, const uint8_t **out)
    {
        if (bad || n > len - idx) {
            bad = true;
            return false;
        }
        *out = p + idx;
        idx += n;
        return true;
    }
    uint32_t u32()
    {
        const uint8_t *q;
        return take(4, &q) ? vz_rd_u32le(q) : 0;
    }
    uint64_t u64()
    {
        const uint8_t *q;
        return take(8, &q) ? vz_rd_u64le(q) : 0;
    }
    const char *str()
    {
        uint32_t n = u32();
        const uint8_t *q;
        if (bad)
            return "";
        if (n > len - idx) {
            VZ_LOGE("[%s]wrong string (size outrange): nsize=%d\n", (int)n);
            bad = true;
            return "";
        }
        take(n, &q);
        if (n == 0 || q[n - 1] != 0) {
            VZ_LOGE("[%s]wrong string (not terminated): nsize=%d\n", (int)n);
            bad = true;
            return "";
        }
        return reinterpret_cast<const char *>(q);
    }
};

// Positions the file on the next "NIR\0" at or after the current offset.
// 1 found, 0 end of file, -1 read error.
int seek_magic(oni_reader_t *r)
{
    uint8_t win[kMagicWindow + 3];
    uint64_t start = ftell64(r->fp);
    uint64_t base = start; // file offset of win[0]
    uint32_t carry = 0;
    for (;;) {
        size_t n = std::fread(win + carry, 1, kMagicWindow, r->fp);
        if (n == 0) {
            if (std::ferror(r->fp)) {
                VZ_LOGE("[%s]cannot find record header: fpos=0x%x\n", (unsigned)ftell64(r->fp));
                return -1;
            }
            return 0;
        }
        uint32_t total = carry + (uint32_t)n;
        for (uint32_t i = 0; i + 4 <= total; i++) {
            if (vz_rd_u32le(win + i) == ONI_REC_MAGIC) {
                uint64_t pos = base + i;
                if (fseeko(r->fp, (off_t)pos, SEEK_SET) != 0)
                    return -1;
                if (pos > start)
                    VZ_LOGW("[%s]ONI: unknown %llu data before: fpos=0x%llx\n",
                            (unsigned long long)(pos - start), (unsigned long long)pos);
                return 1;
            }
        }
        uint32_t keep = total < 3 ? total : 3; // a magic may straddle two windows
        std::memmove(win, win + total - keep, keep);
        base += total - keep;
        carry = keep;
    }
}

// A record cut off by the end of the file ends the recording there.
int truncated_end(oni_reader_t *r, uint64_t pos)
{
    VZ_LOGW("[%s]record at fpos=0x%llx is cut off by the end of the file\n",
            (unsigned long long)pos);
    fseeko(r->fp, 0, SEEK_END);
    return 0;
}

void load_seek_table(oni_reader_t *r, oni_istream_t *s)
{
    uint64_t after = ftell64(r->fp);
    if (s->frame_count == ONI_FRAME_COUNT_UNKNOWN || s->seek_table_pos == 0) {
        VZ_LOGD("[%s]stream %u has no seek table\n", s->node_id);
        return;
    }
    uint64_t fsize = file_size(r->fp);
    uint64_t need = ((uint64_t)s->frame_count + 1) * ONI_SEEK_ENTRY_SIZE;
    uint8_t h[ONI_REC_HDR_SIZE];
    bool ok = s->seek_table_pos < fsize &&
              fseeko(r->fp, (off_t)s->seek_table_pos, SEEK_SET) == 0 &&
              std::fread(h, 1, sizeof h, r->fp) == sizeof h && vz_rd_u32le(h) == ONI_REC_MAGIC &&
              vz_rd_u32le(h + 4) == ONI_REC_SEEK_TABLE;
    if (ok) {
        uint64_t body = (uint64_t)vz_rd_u32le(h + 12) + vz_rd_u32le(h + 16);
        ok = vz_rd_u32le(h + 12) >= ONI_REC_HDR_SIZE;
        body -= ONI_REC_HDR_SIZE;
        // The table must be whole and within the file before anything is allocated.
        ok = ok && body >= need && s->seek_table_pos + ONI_REC_HDR_SIZE + need <= fsize;
    }
    oni_seek_entry_t *tab = nullptr;
    if (ok && s->frame_count > 0) {
        tab = static_cast<oni_seek_entry_t *>(std::malloc(s->frame_count * sizeof *tab));
        uint8_t e[ONI_SEEK_ENTRY_SIZE];
        ok = tab && std::fread(e, 1, sizeof e, r->fp) == sizeof e; // the leading zero entry
        for (uint32_t k = 0; ok && k < s->frame_count; k++) {
            ok = std::fread(e, 1, sizeof e, r->fp) == sizeof e;
            tab[k].timestamp = vz_rd_u64le(e);
            tab[k].config_id = vz_rd_u32le(e + 8);
            tab[k].offset = vz_rd_u64le(e + 12);
        }
    }
    if (!ok) {
        VZ_LOGW("[%s]Seektable corrupted: skip using seektable\n");
        std::free(tab);
        tab = nullptr;
    } else {
        s->seek_table = tab;
        s->seek_count = s->frame_count;
    }
    std::clearerr(r->fp);
    fseeko(r->fp, (off_t)after, SEEK_SET);
}

int node_added(oni_reader_t *r, uint32_t type, Cursor &c)
{
    const char *name = c.str();
    uint32_t node_type = c.u32();
    uint32_t codec = c.u32();
    uint32_t count = c.u32();
    uint64_t min_ts = c.u64();
    uint64_t max_ts = c.u64();
    uint64_t seek_pos = type == ONI_REC_NODE_ADDED ? c.u64() : 0;
    if (c.bad || c.idx != c.len)
        return -1;
    uint32_t id = r->hdr.node_id;
    if (id == 0 || id > r->fhdr.max_node_id || r->streams[id - 1].known)
        return 0;
    oni_istream_t *s = &r->streams[id - 1];
    char *copy = strdup(name);
    if (!copy)
        vz_fatal_exit(__func__, "stream name", -3);
    s->reader = r;
    s->node_type = node_type;
    s->codec = codec;
    s->frame_count = count;
    s->min_timestamp = min_ts;
    s->max_timestamp = max_ts;
    s->seek_table_pos = seek_pos;
    s->node_id = id;
    s->name = copy;
    s->frame_index = 0;
    s->data_pos = ftell64(r->fp);
    s->known = 1;
    r->known_count++;
    if (!r->old_layout && type == ONI_REC_NODE_ADDED)
        load_seek_table(r, s);
    return 0;
}

// Decodes the body in the buffer. 0 success, -1 malformed.
// 'direct' is where the payload of a data record already lies, or null.
int decode_record(oni_reader_t *r, uint32_t fields_len, uint32_t body, const void *direct)
{
    Cursor c{r->buf, fields_len, 0, false};
    uint32_t type = r->hdr.type;
    bool prop = false;
    r->name = nullptr;
    r->value = direct;
    r->value_size = 0;
    switch (type) {
    case ONI_REC_INT_PROP:
    case ONI_REC_REAL_PROP:
        r->name = c.str();
        c.u32();
        r->ival = c.u64();
        std::memcpy(&r->rval, &r->ival, 8);
        r->value = type == ONI_REC_INT_PROP ? (const void *)&r->ival : (const void *)&r->rval;
        r->value_size = 8;
        prop = true;
        break;
    case ONI_REC_STRING_PROP: {
        r->name = c.str();
        const char *v = c.str();
        r->value = v;
        r->value_size = (uint32_t)std::strlen(v) + 1;
        prop = true;
        break;
    }
    case ONI_REC_GENERAL_PROP: {
        r->name = c.str();
        uint32_t n = c.u32();
        const uint8_t *q = nullptr;
        c.take(n, &q);
        r->value = q;
        r->value_size = n;
        prop = true;
        break;
    }
    case ONI_REC_NODE_REMOVED:
    case ONI_REC_NODE_STATE_READY:
    case ONI_REC_END:
        break;
    case ONI_REC_NODE_DATA_BEGIN:
        c.u32();
        c.u64();
        break;
    case ONI_REC_NEW_DATA:
        r->timestamp = c.u64();
        r->frame_id = c.u32();
        r->value = r->value ? r->value : r->buf + fields_len;
        r->value_size = r->hdr.payload_size;
        break;
    case ONI_REC_NODE_ADDED_OLD:
    case ONI_REC_NODE_ADDED:
        r->node_fields = r->buf;
        if (node_added(r, type, c) == 0)
            return 0;
        break;
    case ONI_REC_SEEK_TABLE:
        c.idx = fields_len;
        r->value = r->buf;
        r->value_size = body;
        return 0;
    default:
        VZ_LOGE("[%s]rec type not support: 0x%x\n", type);
        return -1;
    }
    uint32_t used = type == ONI_REC_NEW_DATA ? c.idx + r->hdr.payload_size : c.idx;
    r->rd_idx = used;
    r->rd_len = body;
    bool whole = type == ONI_REC_NEW_DATA ? c.idx == fields_len : used == body;
    if (c.bad || !whole) {
        VZ_LOGE("[%s]parse record failed: type=0x%x, rd_idx/len=%d/%d\n", type, (int)used,
                (int)body);
        return -1;
    }
    if (prop && r->cb) {
        static const int kinds[] = {ONI_PROP_INT, ONI_PROP_REAL, ONI_PROP_STRING,
                                    ONI_PROP_GENERAL};
        r->cb(r, kinds[type - ONI_REC_INT_PROP], r->name, r->value, r->value_size, r->cb_arg);
    }
    return 0;
}

// The record parser's steps log under its name.
constexpr char k_parse_fn[] = "_reader_parse_record";

// The record's offset is asked of the file only where it is needed (a
// stray byte, a cut, an error): stdio answers with a system call, and a
// frame read would otherwise pay one per record. 'used' counts the bytes
// read since the record's start.
uint64_t record_start(oni_reader_t *r, uint64_t used)
{
    const uint64_t at = ftell64(r->fp);
    return at > used ? at - used : 0;
}

// Reads the next record header into h. 1 read, 0 end of the file, -1 error.
int read_rec_header(oni_reader_t *r, uint8_t *h, uint32_t hsz, uint64_t *used)
{
    size_t got = std::fread(h, 1, hsz, r->fp);
    *used = got;
    // Records normally follow each other: the search for the next magic
    // (with its seek) is needed only where something else lies between.
    if (got < 4 || vz_rd_u32le(h) != ONI_REC_MAGIC) {
        std::clearerr(r->fp);
        if (fseeko(r->fp, (off_t)record_start(r, *used), SEEK_SET) != 0)
            return -1;
        int m = seek_magic(r);
        if (m <= 0)
            return m;
        got = std::fread(h, 1, hsz, r->fp);
        *used = got;
    }
    if (got != hsz) {
        const uint64_t pos = record_start(r, *used);
        if (std::feof(r->fp))
            return truncated_end(r, pos);
        VZ_LOG_AS(k_parse_fn, LOG_LEVEL_ERROR, "ERR",
                  "[%s]read record header failed: fpos=0x%x, errno=%d\n", (unsigned)pos, errno);
        return -1;
    }
    return 1;
}

// Takes the header in h into r->hdr. False, logged, when it cannot start
// a record.
bool take_rec_header(oni_reader_t *r, const uint8_t *h, uint32_t hsz, uint64_t used)
{
    oni_rec_hdr_t &rh = r->hdr;
    rh.magic = vz_rd_u32le(h);
    rh.type = vz_rd_u32le(h + 4);
    rh.node_id = vz_rd_u32le(h + 8);
    rh.fields_size = vz_rd_u32le(h + 12);
    rh.payload_size = vz_rd_u32le(h + 16);
    rh.undo_pos = r->old_layout ? vz_rd_u32le(h + 20) : vz_rd_u64le(h + 20);
    if (rh.magic != ONI_REC_MAGIC) {
        VZ_LOG_AS(k_parse_fn, LOG_LEVEL_ERROR, "ERR", "[%s]wrong record magic: 0x%x, fpos=%u\n",
                  rh.magic, (unsigned)record_start(r, used));
        return false;
    }
    if (rh.type > ONI_REC_SEEK_TABLE) {
        VZ_LOG_AS(k_parse_fn, LOG_LEVEL_ERROR, "ERR", "[%s]unsupported record type: 0x%x\n",
                  rh.type);
        return false;
    }
    if (rh.fields_size < hsz) {
        VZ_LOG_AS(k_parse_fn, LOG_LEVEL_ERROR, "ERR",
                  "[%s]parse record failed: type=0x%x, rd_idx/len=%d/%d\n", rh.type, 0,
                  (int)rh.fields_size);
        return false;
    }
    return true;
}

// A frame the caller takes whole is read straight into its buffer: one
// copy from the file instead of two. Null: the payload goes to the buffer.
void *direct_sink(const oni_reader_t *r)
{
    const oni_rec_hdr_t &rh = r->hdr;
    return rh.type == ONI_REC_NEW_DATA && r->sink && rh.node_id == r->sink_node &&
                   rh.payload_size > 0 && rh.payload_size <= r->sink_cap
               ? r->sink
               : nullptr;
}

// Grows the read buffer to in_buf bytes for a record whose body is 'body'
// bytes. 1 grown, 0 the record is cut off by the end of the file, -1 error.
int grow_read_buf(oni_reader_t *r, uint64_t in_buf, uint64_t body, uint32_t hsz, uint64_t used)
{
    const uint64_t pos = record_start(r, used), after_hdr = pos + hsz, fsize = file_size(r->fp);
    if (after_hdr > fsize || body > fsize - after_hdr)
        return truncated_end(r, pos);
    if (body > UINT32_MAX) {
        VZ_LOG_AS(k_parse_fn, LOG_LEVEL_ERROR, "ERR",
                  "[%s]No more space in rdbuf : field size = %u, buf rem = %u\n",
                  r->hdr.fields_size, r->buf_cap);
        return -1;
    }
    uint8_t *nb = static_cast<uint8_t *>(std::realloc(r->buf, (size_t)in_buf));
    if (!nb) {
        VZ_LOG_AS(k_parse_fn, LOG_LEVEL_ERROR, "ERR",
                  "[%s]No more space in rdbuf : field size = %u, buf rem = %u\n",
                  r->hdr.fields_size, r->buf_cap);
        return -1;
    }
    r->buf = nb;
    r->buf_cap = (uint32_t)in_buf;
    return 1;
}

// Reads the body: in_buf bytes into the buffer, then a direct payload into
// the caller's. 1 read, 0 the record is cut off by the end of the file,
// -1 error.
int read_rec_body(oni_reader_t *r, uint64_t in_buf, void *direct, uint64_t *used)
{
    bool whole = true;
    if (in_buf) {
        const size_t n = std::fread(r->buf, 1, (size_t)in_buf, r->fp);
        *used += n;
        whole = n == in_buf;
    }
    if (whole && direct) {
        const size_t n = std::fread(direct, 1, r->hdr.payload_size, r->fp);
        *used += n;
        whole = n == r->hdr.payload_size;
    }
    if (!whole) {
        const uint64_t pos = record_start(r, *used);
        if (std::feof(r->fp))
            return truncated_end(r, pos);
        VZ_LOG_AS(k_parse_fn, LOG_LEVEL_ERROR, "ERR", "[%s]parse record failed: fpos=%u\n",
                  (unsigned)pos);
        return -1;
    }
    return 1;
}

// Node added in the old layout reads as node added.
int reported_type(uint32_t type)
{
    return type == ONI_REC_NODE_ADDED_OLD ? ONI_REC_NODE_ADDED : (int)type;
}

// The next record: its type (3 to 14, node added always as 13), 0 at the end
// of the file, -1 on error.
int _reader_parse_record(oni_reader_t *r)
{
    r->has_fields = 0;
    const uint32_t hsz = r->old_layout ? ONI_REC_HDR_SIZE_OLD : ONI_REC_HDR_SIZE;
    uint8_t h[ONI_REC_HDR_SIZE];
    uint64_t used = 0; // bytes read since the record's start
    int rc = read_rec_header(r, h, hsz, &used);
    if (rc <= 0)
        return rc;
    if (!take_rec_header(r, h, hsz, used))
        return -1;
    const oni_rec_hdr_t &rh = r->hdr;
    const uint32_t fields_len = rh.fields_size - hsz;
    const uint64_t body = (uint64_t)fields_len + rh.payload_size;
    void *direct = direct_sink(r);
    const uint64_t in_buf = direct ? fields_len : body;
    if (in_buf > r->buf_cap && (rc = grow_read_buf(r, in_buf, body, hsz, used)) <= 0)
        return rc;
    r->rd_idx = 0;
    r->rd_len = (uint32_t)body;
    if (body == 0) {
        // Nothing to decode: what an earlier record held must not pass for
        // this one's, and a frame record has at least its time and index.
        r->name = nullptr;
        r->value = nullptr;
        r->value_size = 0;
        if (rh.type == ONI_REC_NEW_DATA) {
            VZ_LOGE("[%s]parse record failed: type=0x%x, rd_idx/len=%d/%d\n", rh.type, 0, 0);
            return -1;
        }
        return reported_type(rh.type);
    }
    if ((rc = read_rec_body(r, in_buf, direct, &used)) <= 0)
        return rc;
    r->has_fields = fields_len > 0;
    if (decode_record(r, fields_len, (uint32_t)body, direct) != 0)
        return -1;
    return reported_type(rh.type);
}

// Parses up to the next frame of node 'id' (any known node when 0).
// 1 found, 0 end of file, -1 error.
int next_frame(oni_reader_t *r, uint32_t id)
{
    for (;;) {
        int t = _reader_parse_record(r);
        if (t <= 0)
            return t;
        if (t != ONI_REC_NEW_DATA)
            continue;
        uint32_t n = r->hdr.node_id;
        if (id ? n == id : (n >= 1 && n <= r->fhdr.max_node_id && r->streams[n - 1].known))
            return 1;
    }
}

bool stream_ok(const oni_istream_t *s)
{
    return s && s->known && s->reader && s->reader->fp;
}

int clamp_int(uint64_t n)
{
    return n > INT_MAX ? INT_MAX : (int)n;
}

// Frames of a stream whose writer never recorded the count: counted by a scan.
int64_t scan_count(oni_istream_t *s)
{
    oni_reader_t *r = s->reader;
    if (fseeko(r->fp, (off_t)s->data_pos, SEEK_SET) != 0)
        return -1;
    int64_t n = 0;
    int rc;
    while ((rc = next_frame(r, s->node_id)) == 1)
        n++;
    return rc < 0 && n == 0 ? -1 : n;
}

} // namespace

extern "C" {

oni_reader_t *oni_reader_open(const char *path, oni_prop_cb_f cb, void *arg)
{
    if (!path)
        return nullptr;
    oni_reader_t *r = static_cast<oni_reader_t *>(std::calloc(1, sizeof *r));
    if (!r)
        return nullptr;
    r->cb = cb;
    r->cb_arg = arg;
    r->fp = std::fopen(path, "rb");
    if (!r->fp) {
        VZ_LOGE("[%s]open file failed: %s\n", path);
        oni_reader_close(r);
        return nullptr;
    }
    // No record of a file is larger than the file: small files get a small
    // buffer, and the buffer grows for a larger record.
    uint64_t fsize = file_size(r->fp);
    r->buf_cap = fsize < kReadBufSize ? (uint32_t)(fsize > 64 ? fsize : 64) : kReadBufSize;
    r->buf = static_cast<uint8_t *>(std::malloc(r->buf_cap));
    if (!r->buf) {
        oni_reader_close(r);
        return nullptr;
    }
    uint8_t h[ONI_FILE_HDR_SIZE];
    if (std::fread(h, 1, sizeof h, r->fp) != sizeof h) {
        VZ_LOGE("[%s]parse file header failed: fpos=%u\n", (unsigned)ftell64(r->fp));
        oni_reader_close(r);
        return nullptr;
    }
    std::memcpy(r->fhdr.id, h, 4);
    r->fhdr.ver_major = h[4];
    r->fhdr.ver_minor = h[5];
    r->fhdr.ver_maintenance = vz_rd_u16le(h + 6);
    r->fhdr.ver_build = vz_rd_u32le(h + 8);
    r->fhdr.max_timestamp = vz_rd_u64le(h + 12);
    r->fhdr.max_node_id = vz_rd_u32le(h + 20);
    if (std::memcmp(h, "NI10", 4) != 0) {
        VZ_LOGE("[%s]wrong oni file: id=%u\n", vz_rd_u32le(h));
        oni_reader_close(r);
        return nullptr;
    }
    r->old_layout = h[4] == 1 && h[5] == 0 && r->fhdr.ver_maintenance == 0;
    if (r->fhdr.max_node_id > ONI_MAX_STREAMS) {
        VZ_LOGE("[%s]max node id too large: %d\n", (int)r->fhdr.max_node_id);
        oni_reader_close(r);
        return nullptr;
    }
    r->streams = static_cast<oni_istream_t *>(
        std::calloc(r->fhdr.max_node_id ? r->fhdr.max_node_id : 1, sizeof(oni_istream_t)));
    if (!r->streams) {
        oni_reader_close(r);
        return nullptr;
    }
    uint32_t last = r->fhdr.max_node_id;
    for (;;) {
        int t = _reader_parse_record(r);
        if (t < 0) {
            oni_reader_close(r);
            return nullptr;
        }
        if (t == 0)
            break;
        if (t == ONI_REC_NODE_DATA_BEGIN) {
            if (r->data_start == 0)
                r->data_start = ftell64(r->fp);
            if (last && r->streams[last - 1].known) {
                r->ready = 1;
                return r;
            }
        }
    }
    if (last && r->streams[last - 1].known) {
        r->ready = 1;
        return r;
    }
    VZ_LOGE("[%s]Cannot find string with max node id %u in file %s\n", last, path);
    oni_reader_close(r);
    return nullptr;
}

void oni_reader_close(oni_reader_t *r)
{
    if (!r)
        return;
    if (r->fp)
        std::fclose(r->fp);
    if (r->streams) {
        for (uint32_t i = 0; i < r->fhdr.max_node_id; i++) {
            std::free(r->streams[i].seek_table);
            std::free(r->streams[i].name);
        }
        std::free(r->streams);
    }
    std::free(r->buf);
    std::free(r);
}

int oni_reader_rewind(oni_reader_t *r)
{
    if (!r || !r->fp)
        return -1;
    uint64_t pos = 0;
    bool found = false;
    for (uint32_t i = 0; i < r->fhdr.max_node_id; i++) {
        oni_istream_t *s = &r->streams[i];
        if (!s->known)
            continue;
        s->frame_index = 0;
        if (!found && s->data_pos) {
            pos = s->data_pos;
            found = true;
        }
    }
    std::clearerr(r->fp);
    return fseeko(r->fp, (off_t)pos, SEEK_SET) == 0 ? 0 : -1;
}

int oni_istream_get_frame(oni_istream_t *s, void *dst, uint32_t cap, uint64_t *ts_ms,
                          uint32_t *frame_id)
{
    if (!stream_ok(s) || !dst || cap < 1)
        return -1;
    oni_reader_t *r = s->reader;
    if (cap > INT_MAX)
        cap = INT_MAX;
    if (s->codec != ONI_CODEC_16ZT) {
        r->sink = dst;
        r->sink_cap = cap;
        r->sink_node = s->node_id;
    }
    int rc = next_frame(r, s->node_id);
    r->sink = nullptr;
    if (rc <= 0)
        return rc;
    uint32_t n;
    if (s->codec == ONI_CODEC_16ZT) {
        n = cap;
        if (oni_16zt_decompress(static_cast<const uint8_t *>(r->value), r->value_size,
                                static_cast<uint16_t *>(dst), &n) != ONI_CODEC_OK) {
            VZ_LOGE("[%s]oni decompress data failed\n");
            return 0;
        }
    } else {
        n = r->value_size < cap ? r->value_size : cap;
        if (n && r->value != dst)
            std::memcpy(dst, r->value, n);
    }
    if (ts_ms)
        *ts_ms = r->timestamp / 1000;
    if (frame_id)
        *frame_id = r->frame_id;
    s->frame_index++;
    return (int)n;
}

int oni_reader_get_frame(oni_reader_t *r, void *dst, uint32_t cap, uint64_t *ts_ms,
                         uint32_t *frame_id)
{
    if (!r || !r->fp || !dst || cap < 1)
        return -1;
    int rc = next_frame(r, 0);
    if (rc <= 0)
        return rc;
    if (cap > INT_MAX)
        cap = INT_MAX;
    uint32_t n = r->value_size < cap ? r->value_size : cap;
    if (n)
        std::memcpy(dst, r->value, n);
    if (ts_ms)
        *ts_ms = r->timestamp / 1000;
    if (frame_id)
        *frame_id = r->frame_id;
    return (int)n;
}

int oni_istream_seek_frame(oni_istream_t *s, int offset, int whence)
{
    if (!stream_ok(s))
        return -1;
    oni_reader_t *r = s->reader;
    std::clearerr(r->fp);
    int64_t count = s->frame_count;
    bool unknown = s->frame_count == ONI_FRAME_COUNT_UNKNOWN;
    if (unknown && whence == VZ_SEEK_END) {
        count = scan_count(s);
        if (count < 0)
            return -1;
    }
    int64_t target;
    switch (whence) {
    case VZ_SEEK_SET: target = offset; break;
    case VZ_SEEK_CUR: target = (int64_t)s->frame_index + offset; break;
    case VZ_SEEK_END: target = count + offset; break;
    default: target = s->frame_index; break;
    }
    if (target < 0)
        target = 0;
    if (target > count)
        target = count;
    if (target > INT_MAX)
        target = INT_MAX;
    s->frame_index = (uint32_t)target;
    if (target == 0)
        return fseeko(r->fp, (off_t)s->data_pos, SEEK_SET) == 0 ? 0 : -1;
    if (!s->seek_table) {
        VZ_LOGW("[%s]ONI stream not seekable: using slow way\n");
        if (fseeko(r->fp, (off_t)s->data_pos, SEEK_SET) != 0)
            return -1;
        uint32_t done = 0;
        while (done < (uint32_t)target) {
            int rc = next_frame(r, s->node_id);
            if (rc < 0)
                return -1;
            if (rc == 0)
                break; // fewer frames than asked: the index stops at the end
            done++;
        }
        s->frame_index = done;
        return clamp_int(done);
    }
    if (ftell64(r->fp) < r->data_start && next_frame(r, s->node_id) < 0)
        return -1;
    if (fseeko(r->fp, (off_t)s->seek_table[target - 1].offset, SEEK_SET) != 0)
        return -1;
    if (next_frame(r, s->node_id) != 1)
        return -1;
    s->frame_index = (uint32_t)target;
    return (int)target;
}

oni_istream_t *oni_reader_get_cur_stream(oni_reader_t *r)
{
    if (!r || !r->has_fields)
        return nullptr;
    uint32_t id = r->hdr.node_id;
    if (id == 0 || id > r->fhdr.max_node_id || !r->streams[id - 1].known)
        return nullptr;
    return &r->streams[id - 1];
}

int oni_reader_get_stream_count(oni_reader_t *r)
{
    return r ? (int)r->known_count : -1;
}

oni_istream_t *oni_reader_get_stream(oni_reader_t *r, int index)
{
    if (!r || index < 0)
        return nullptr;
    int k = 0;
    for (uint32_t i = 0; i < r->fhdr.max_node_id; i++) {
        if (!r->streams[i].known)
            continue;
        if (k++ == index)
            return &r->streams[i];
    }
    return nullptr;
}

oni_istream_t *oni_reader_find_stream_by_type(oni_reader_t *r, uint32_t node_type)
{
    for (int i = 0; oni_istream_t *s = oni_reader_get_stream(r, i); i++)
        if (s->node_type == node_type)
            return s;
    return nullptr;
}

oni_istream_t *oni_reader_find_stream_by_name(oni_reader_t *r, const char *name)
{
    if (!name)
        return nullptr;
    for (int i = 0; oni_istream_t *s = oni_reader_get_stream(r, i); i++)
        if (std::strcmp(s->name, name) == 0)
            return s;
    return nullptr;
}

} // extern "C"
