/*
 * Recordings in the OpenNI recording layout: a 24-byte file header ("NI10")
 * followed by records ("NIR\0" + type, node id, sizes, undo position). The
 * writer records streams, properties and frames; the reader learns the
 * streams, hands every property it passes to a callback and reads, rewinds
 * and seeks frames; "16z" and "16zT" are the depth codecs of the format.
 *
 * All integers in the file are little endian. Neither side locks: one thread
 * at a time per writer or reader (the capture path and the replay transport
 * serialise their calls with their own mutexes).
 */
#ifndef VZ_ONI_H
#define VZ_ONI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vezor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- file layout ---- */

#define ONI_FILE_HDR_SIZE 24u
#define ONI_REC_HDR_SIZE 28u     /* current layout */
#define ONI_REC_HDR_SIZE_OLD 24u /* files of version 1.0.0: 4-byte undo position */
#define ONI_REC_MAGIC 0x0052494Eu /* "NIR\0" */
#define ONI_SEEK_ENTRY_SIZE 20u
#define ONI_MAX_STREAMS 8u
#define ONI_STR_MAX 256u /* string field length, zero byte included */
#define ONI_FRAME_COUNT_UNKNOWN 0xFFFFFFFFu

enum {
    ONI_REC_INT_PROP = 3,
    ONI_REC_REAL_PROP = 4,
    ONI_REC_STRING_PROP = 5,
    ONI_REC_GENERAL_PROP = 6,
    ONI_REC_NODE_REMOVED = 7,
    ONI_REC_NODE_DATA_BEGIN = 8,
    ONI_REC_NODE_STATE_READY = 9,
    ONI_REC_NEW_DATA = 10,
    ONI_REC_END = 11,
    ONI_REC_NODE_ADDED_OLD = 12,
    ONI_REC_NODE_ADDED = 13,
    ONI_REC_SEEK_TABLE = 14
};

enum {
    ONI_NODE_DEVICE = 1,
    ONI_NODE_DEPTH = 2,
    ONI_NODE_IMAGE = 3,
    ONI_NODE_IR = 5
};

/* Property kinds shared by the writer's interface and the reader's callback. */
enum {
    ONI_PROP_GENERAL = 0,
    ONI_PROP_INT = 1,
    ONI_PROP_REAL = 2,
    ONI_PROP_STRING = 90
};

/* Four ASCII characters, first character in the lowest byte (file order). */
#define ONI_CODEC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))
#define ONI_CODEC_NONE ONI_CODEC('N', 'O', 'N', 'E')
#define ONI_CODEC_16ZT ONI_CODEC('1', '6', 'z', 'T')

/* Codec results. */
enum {
    ONI_CODEC_OK = 0,
    ONI_CODEC_ENOMEM = 1,   /* the value table cannot be allocated */
    ONI_CODEC_EARG = 4,     /* missing pointer, empty input, or input below 2 bytes */
    ONI_CODEC_EINVAL = 5    /* output does not fit, data not valid or not representable */
};

typedef struct {
    char id[4]; /* "NI10" */
    uint8_t ver_major;
    uint8_t ver_minor;
    uint16_t ver_maintenance;
    uint32_t ver_build;
    uint64_t max_timestamp;
    uint32_t max_node_id;
} oni_file_hdr_t;

typedef struct {
    uint32_t magic;
    uint32_t type;
    uint32_t node_id;
    uint32_t fields_size;  /* header size plus the bytes of the fields */
    uint32_t payload_size;
    uint64_t undo_pos;
} oni_rec_hdr_t;

typedef struct {
    uint64_t timestamp;
    uint32_t config_id;
    uint64_t offset;
} oni_seek_entry_t;

/* Description of a stream to record. */
typedef struct {
    uint32_t node_type;
    const char *name;      /* null: the node type's name */
    uint32_t pixel_format; /* OpenNI-2 pixel-format code, 0 for none */
    uint32_t max_value;    /* largest sample plus one; the 16zT table size */
    uint32_t width;
    uint32_t height;
    uint32_t bytes_per_pixel;
    uint32_t fps;
} oni_stream_info_t;

VZ_API const char *oni_node_type_name(uint32_t node_type);

/* ---- writer ---- */

typedef struct oni_writer oni_writer_t;
typedef struct oni_ostream oni_ostream_t;

VZ_API oni_writer_t *oni_writer_open(const char *path);
/* Closes every stream still open, writes the end record and the final file
 * header. 0, or -1 when a write failed (the writer is freed either way). */
VZ_API int oni_writer_close(oni_writer_t *w);
VZ_API int oni_writer_flush(oni_writer_t *w);
/* Frees the writer and closes its file without writing anything more (no
 * stream ends, no end record): after a failed write, which cut the file back
 * to its last whole record, the file stays as it is, readable up to there.
 * 0, or -1 when the close failed. */
int oni_writer_abandon(oni_writer_t *w);

VZ_API oni_ostream_t *oni_ostream_open(oni_writer_t *w, const oni_stream_info_t *info);
/* As oni_ostream_open, with the stream's frames stored under 'codec'
 * (ONI_CODEC_NONE or ONI_CODEC_16ZT); null for any other codec. */
oni_ostream_t *oni_ostream_open_codec(oni_writer_t *w, const oni_stream_info_t *info,
                                      uint32_t codec);
/* 0 when the record was written; -1 (and an ERROR line for a failed write)
 * otherwise. A failed write leaves the file as it was before the call. */
VZ_API int oni_ostream_set_property(oni_ostream_t *s, int kind, const char *name,
                                    const void *data, uint32_t size);
/* timestamp: microseconds, 0 = now. 0 when the frame was recorded, -1 when
 * it was not (bad arguments, closed stream, compression or write failure). */
VZ_API int oni_ostream_save_frame(oni_ostream_t *s, const void *data, uint32_t size,
                                  uint64_t timestamp);
/* Writes the stream's end, seek table and final node record. 0, or -1 when a
 * write failed. The stream stays allocated until its writer is closed. */
VZ_API int oni_ostream_close(oni_ostream_t *s);

/* ---- reader ---- */

typedef struct oni_reader oni_reader_t;

/* kind: ONI_PROP_*; value and name are valid only during the call. */
typedef void (*oni_prop_cb_f)(oni_reader_t *r, int kind, const char *name, const void *value,
                              uint32_t size, void *arg);

typedef struct oni_istream {
    oni_reader_t *reader;
    uint32_t node_type;
    uint32_t codec;
    uint32_t frame_count; /* ONI_FRAME_COUNT_UNKNOWN when the writer never closed it */
    uint64_t min_timestamp;
    uint64_t max_timestamp;
    uint64_t seek_table_pos;
    uint32_t node_id;
    char *name;
    uint32_t frame_index;  /* frames consumed since the last rewind or seek */
    uint64_t data_pos;     /* just after the node-added record */
    oni_seek_entry_t *seek_table; /* frame k at [k]; null when there is none */
    uint32_t seek_count;
    uint8_t known;
} oni_istream_t;

struct oni_reader {
    oni_istream_t *streams; /* index = node id - 1 */
    uint32_t known_count;
    uint8_t *buf;           /* fields and payload of the current record */
    uint32_t rd_idx;
    uint32_t rd_len;
    uint32_t buf_cap;
    oni_rec_hdr_t hdr;      /* current record */
    const char *name;       /* current record's decoded values */
    const void *value;
    uint32_t value_size;
    uint64_t ival;
    double rval;
    uint64_t timestamp;
    uint32_t frame_id;
    const uint8_t *node_fields;
    uint8_t old_layout;
    uint8_t has_fields;
    oni_prop_cb_f cb;
    void *cb_arg;
    FILE *fp;
    uint64_t data_start;
    oni_file_hdr_t fhdr;
    uint8_t ready;
    /* Where the payload of the next data record of node sink_node goes
     * straight from the file, when it fits sink_cap (null: into buf). */
    void *sink;
    uint32_t sink_cap;
    uint32_t sink_node;
};

VZ_API oni_reader_t *oni_reader_open(const char *path, oni_prop_cb_f cb, void *arg);
VZ_API void oni_reader_close(oni_reader_t *r);
VZ_API int oni_reader_rewind(oni_reader_t *r);
/* Size of the next frame of the stream, 0 at the end of the file, -1 on error. */
VZ_API int oni_istream_get_frame(oni_istream_t *s, void *dst, uint32_t cap, uint64_t *ts_ms,
                                 uint32_t *frame_id);
/* whence VZ_SEEK_SET / VZ_SEEK_CUR / VZ_SEEK_END; the new frame index or -1. */
VZ_API int oni_istream_seek_frame(oni_istream_t *s, int offset, int whence);
/* The next frame of any known stream, as stored (no decompression). */
VZ_API int oni_reader_get_frame(oni_reader_t *r, void *dst, uint32_t cap, uint64_t *ts_ms,
                                uint32_t *frame_id);
VZ_API oni_istream_t *oni_reader_get_cur_stream(oni_reader_t *r);
VZ_API int oni_reader_get_stream_count(oni_reader_t *r);
VZ_API oni_istream_t *oni_reader_get_stream(oni_reader_t *r, int index);
VZ_API oni_istream_t *oni_reader_find_stream_by_type(oni_reader_t *r, uint32_t node_type);
VZ_API oni_istream_t *oni_reader_find_stream_by_name(oni_reader_t *r, const char *name);

/* ---- codecs ----
 * in/out sizes in bytes; *out_size is the capacity on entry and the bytes
 * written on return. Results ONI_CODEC_*. */
VZ_API int oni_16z_compress(const uint16_t *in, uint32_t in_bytes, uint8_t *out,
                            uint32_t *out_size);
VZ_API int oni_16z_decompress(const uint8_t *in, uint32_t in_bytes, uint16_t *out,
                              uint32_t *out_size);
VZ_API int oni_16zt_compress(const uint16_t *in, uint32_t in_bytes, uint8_t *out,
                             uint32_t *out_size, uint32_t max_value);
VZ_API int oni_16zt_decompress(const uint8_t *in, uint32_t in_bytes, uint16_t *out,
                               uint32_t *out_size);

#ifdef __cplusplus
}
#endif

#endif
