// Capture recording: what a capture writes into its recording file and when.
// The replay-file transport reads these streams and property names back, so
// they are part of the file format.
#include "vz_cap_rec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "core/vz_priv.h"
#include "record/vz_oni.h"

namespace {

// Size of each calibration piece and of the one buffer reused for every read: a 1,200,000-byte
// file goes out as pieces of 524288, 524288 and 151424 bytes.
constexpr uint32_t k_calib_piece = 524288;
// vz_rec_prop_int compares names against this one to apply its frequency rule; open_replay_stream
// writes it twice in a row.
constexpr const char *k_mod_freq = "VZ_FRAME_MOD_FREQ";

// Every integer property is widened to 64 bits, so its stored size is always 8 bytes; the writer's
// result is returned as is, 0 on success.
int set_int(oni_ostream_t *s, const char *name, int64_t v)
{
    return oni_ostream_set_property(s, ONI_PROP_INT, name, &v, sizeof v);
}

// The record's fixed-size text fields need not end in a zero byte.
int set_text(oni_ostream_t *s, const char *name, const char *field, size_t room)
{
    char buf[64] = {};
    // At most min(room, 63) bytes are copied into a zeroed buffer, so the stored value always ends
    // in a zero byte and its size counts it: a 16-byte field holding "ABC" is stored as 4 bytes.
    size_t n = strnlen(field, room < sizeof buf - 1 ? room : sizeof buf - 1);
    std::memcpy(buf, field, n);
    return oni_ostream_set_property(s, ONI_PROP_STRING, name, buf, (uint32_t)n + 1);
}

// The embedded calibration file: its name, then its content in pieces.
bool write_calib(vezor_dev_t *dev, oni_ostream_t *s)
{
    char path[512];
    // A missing name and an unopenable file both return true, so the device stream goes on without
    // calibration data.
    if (!vz_priv_get_param_absolute_name(dev, path, (int)sizeof path))
        return true;
    FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        VZ_LOGD("[%s]No calib data in replay file\n");
        return true;
    }
    uint8_t *buf = static_cast<uint8_t *>(vz_xmalloc(k_calib_piece, __func__, -3));
    // The name goes first, with its terminator, so a reader can pair the data pieces that follow
    // with it.
    bool ok = oni_ostream_set_property(s, ONI_PROP_STRING, "VZ_FILENAME_CALIB", path,
                                       (uint32_t)std::strlen(path) + 1) == 0;
    // The loop ends when a write fails (ok false), when a read error occurs (after writing what
    // that read returned), or at a short read.
    while (ok) {
        size_t n = std::fread(buf, 1, k_calib_piece, fp);
        if (n > 0)
            ok = oni_ostream_set_property(s, ONI_PROP_GENERAL, "VZ_FILEDATA_CALIB", buf,
                                          (uint32_t)n) == 0;
        if (std::ferror(fp)) {
            VZ_LOGW("[%s]save calib data into replay failed\n");
            break;
        }
        // A short read marks the end of the file; a file of exactly 524288 bytes ends on a second,
        // zero-byte read that writes no property.
        if (n < k_calib_piece)
            break;
    }
    std::free(buf);
    std::fclose(fp);
    return ok;
}

// The device stream: identity and capability, then the calibration file.
// It carries only properties, so it is closed at once. Writing stops at the
// first failed write (the writer has logged it).
void write_device_stream(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    oni_stream_info_t info = {};
    info.node_type = ONI_NODE_DEVICE;
    oni_ostream_t *s = oni_ostream_open(p->rec_writer, &info);
    if (!s) {
        VZ_LOGW("[%s]open replay stream failed\n");
        return;
    }
    double ver = 1.0;
    // The && chain stops at the first failed write, skipping the remaining properties and the
    // calibration file.
    bool ok = oni_ostream_set_property(s, ONI_PROP_REAL, "VZ_REP_VER", &ver, sizeof ver) == 0 &&
              set_text(s, "VZ_VENDOR", dev->vendor, sizeof dev->vendor) == 0 &&
              set_text(s, "VZ_PRODUCT", dev->product, sizeof dev->product) == 0 &&
              set_text(s, "VZ_SERIAL", dev->serial, sizeof dev->serial) == 0 &&
              set_int(s, "VZ_DEV_ID", (int64_t)dev->dev_id) == 0 &&
              oni_ostream_set_property(s, ONI_PROP_GENERAL, "VZ_DEV_VER", dev->version.version,
                                       sizeof dev->version.version) == 0 &&
              set_int(s, "VZ_DEV_MAX_FPS", p->dev_info.cap.max_fps) == 0 &&
              set_int(s, "VZ_DEV_MAX_INTG_US", p->dev_info.cap.max_intg_us) == 0;
    if (ok)
        write_calib(dev, s);
    // Closed whatever the writes returned; no frames go into this stream.
    oni_ostream_close(s);
}

// Width, height and frame rate of a decoded-image stream.
oni_ostream_t *open_image_stream(vezor_dev_priv_t *p, const vezor_frame_info_t *first,
                                 uint32_t node_type, const char *name, uint32_t fmt,
                                 uint32_t max_value)
{
    oni_stream_info_t si = {};
    si.node_type = node_type;
    si.name = name;
    si.pixel_format = fmt;
    si.max_value = max_value;
    si.width = first->width;
    si.height = first->height;
    // Samples are 16-bit whatever the format code, hence two bytes per pixel.
    si.bytes_per_pixel = 2;
    si.fps = p->fps;
    oni_ostream_t *s = oni_ostream_open(p->rec_writer, &si);
    // Width and height in the stream info come from the first frame, while these properties record
    // the capture size; a failed property is only logged and the stream is still returned and
    // used.
    if (s && (set_int(s, "VZ_FRAME_IMGW", p->cap_w) != 0 ||
              set_int(s, "VZ_FRAME_IMGH", p->cap_h) != 0 ||
              set_int(s, "VZ_FRAME_FPS", p->fps) != 0))
        VZ_LOGW("[%s]properties of %s not recorded\n", name);
    return s;
}

// The replay stream and its creation properties. A property that fails to
// be written leaves the stream open: later frames may still fit.
void open_replay_stream(vezor_dev_priv_t *p, const vezor_frame_info_t *first)
{
    oni_stream_info_t si = {};
    si.node_type = ONI_NODE_DEPTH;
    si.name = "VZ_REPLAY";
    si.pixel_format = 101;
    si.max_value = 4096;
    si.width = first->width;
    si.height = first->height;
    si.bytes_per_pixel = 2;
    si.fps = p->fps;
    // Stored before the properties are written, because vz_rec_prop_int writes to p->rec_replay
    // and does nothing while it is null.
    p->rec_replay = oni_ostream_open(p->rec_writer, &si);
    if (!p->rec_replay) {
        VZ_LOGW("[%s]cannot open replay stream\n");
        return;
    }
    // Reset for each new replay stream, so the first frequency write is never dropped: with
    // mod_freq 60 and dual_freq[0] 0, the second write under the same name is skipped and 60 stays
    // recorded.
    p->rec_mod_freq = 0;
    vz_rec_prop_int(p, "VZ_FRAME_IMGW", p->cap_w);
    vz_rec_prop_int(p, "VZ_FRAME_IMGH", p->cap_h);
    vz_rec_prop_int(p, "VZ_FRAME_FMT", first->frame_format);
    vz_rec_prop_int(p, "VZ_FRAME_FPS", p->fps);
    vz_rec_prop_int(p, k_mod_freq, p->mod_freq);
    vz_rec_prop_int(p, k_mod_freq, p->dual_freq[0]);
    vz_rec_prop_int(p, "VZ_FRAME_MOD_FREQ1", p->dual_freq[1]);
    vz_rec_prop_int(p, "VZ_CONF_INTG1_US", p->intg_us);
    vz_rec_prop_int(p, "VZ_CONF_INTG2_US", p->hdr_intg_us);
    vezor_param_item_t it;
    // Zeroed so that the batch get sees only the ROI id set.
    std::memset(static_cast<void *>(&it), 0, sizeof it);
    it.param_id = PARAM_ROI;
    // The ROI is read only when the low-level device exists; a failure is only logged and the
    // stream stays open.
    if (p->ll.dev && _vezor_param_batch_get(p->ll.dev, &it, 1)) {
        vezor_param_roi_t roi;
        std::memcpy(&roi, &it.param_val.roi, sizeof roi);
        vz_rec_prop_gen(p, "VZ_FRAME_ROI_INFO", &roi, sizeof roi);
    } else {
        VZ_LOGW("[%s]roi info save failed\n");
    }
}

void close_all(vezor_dev_priv_t *p)
{
    // Streams are closed before the writer that owns them; all pointers are cleared so that a
    // later start or save sees no stream.
    oni_ostream_t *streams[3] = {p->rec_replay, p->rec_dist, p->rec_gray};
    for (oni_ostream_t *s : streams)
        if (s)
            oni_ostream_close(s);
    p->rec_replay = p->rec_dist = p->rec_gray = nullptr;
    if (p->rec_writer)
        oni_writer_close(p->rec_writer);
    p->rec_writer = nullptr;
}

} // namespace

void _vezor_cap_replay_start(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p)
        return;
    // The recording mutex keeps the frame path from writing while the writer is replaced.
    pthread_mutex_lock(&p->rec_mutex);
    const vezor_cap_cfg_t &c = p->cap_cfg;
    // Without a file name and at least one save switch, any recording already open is left as it
    // is.
    if (c.fname_replay && (c.en_save_replay || c.en_save_dist_u16 || c.en_save_gray_u16)) {
        VZ_LOGD("[%s]enable replay file: %s\n", c.fname_replay);
        // A writer left from an earlier start is finished before the new file, possibly of the
        // same name, is opened.
        close_all(p);
        p->rec_writer = oni_writer_open(c.fname_replay);
        if (!p->rec_writer)
            VZ_LOGW("[%s]open replay file %s failed\n", c.fname_replay);
        else if (c.en_save_replay)
            write_device_stream(dev, p);
    }
    pthread_mutex_unlock(&p->rec_mutex);
}

void _vezor_cap_replay_stop(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p)
        return;
    VZ_LOGT("[%s]disable replay saving\n");
    pthread_mutex_lock(&p->rec_mutex);
    close_all(p);
    pthread_mutex_unlock(&p->rec_mutex);
}

// Takes no lock: the caller holds the recording mutex, as teardown does.
void vz_rec_writer_close(vezor_dev_priv_t *p)
{
    close_all(p);
}

void vz_rec_abandon(vezor_dev_priv_t *p)
{
    // The streams are dropped without being closed and the writer is abandoned rather than closed,
    // so nothing more reaches the file.
    p->rec_replay = p->rec_dist = p->rec_gray = nullptr;
    if (p->rec_writer)
        oni_writer_abandon(p->rec_writer);
    p->rec_writer = nullptr;
}

int vz_rec_prop_int(vezor_dev_priv_t *p, const char *name, int64_t v)
{
    // No replay stream is not an error: 0 lets parameter setting go on.
    if (!p->rec_replay)
        return 0;
    // The single-frequency modes record a first dual frequency of 0 after
    // the real frequency: a replay must keep the frequency it had.
    bool mod = std::strcmp(name, k_mod_freq) == 0;
    // The skip applies only to a 0 arriving after a nonzero value; a first value of 0 is written.
    if (mod && v == 0 && p->rec_mod_freq != 0)
        return 0;
    if (set_int(p->rec_replay, name, v) != 0)
        return -1;
    // The remembered frequency changes only after a successful write.
    if (mod)
        p->rec_mod_freq = (uint32_t)v;
    return 0;
}

int vz_rec_prop_gen(vezor_dev_priv_t *p, const char *name, const void *data, uint32_t size)
{
    if (!p->rec_replay)
        return 0;
    return oni_ostream_set_property(p->rec_replay, ONI_PROP_GENERAL, name, data, size);
}

int vz_rec_save_frames(vezor_dev_priv_t *p, const vezor_frame_info_t *info, const uint8_t *buf,
                       uint32_t n, uint32_t bytes)
{
    if (!p->rec_writer || !info || !buf || n == 0)
        return 0;
    vezor_cap_cfg_t &c = p->cap_cfg;
    // A failed open clears the switch, so it is not retried at every frame and vz_rec_save_decoded
    // skips that image type; a failed replay open clears nothing and is retried at the next call.
    if (c.en_save_dist_u16 && !p->rec_dist) {
        p->rec_dist = open_image_stream(p, info, ONI_NODE_DEPTH, "VZ_DEPTH", 100, 4096);
        if (!p->rec_dist)
            c.en_save_dist_u16 = 0;
    }
    if (c.en_save_gray_u16 && !p->rec_gray) {
        p->rec_gray = open_image_stream(p, info, ONI_NODE_IR, "VZ_IR", 203, 16384);
        if (!p->rec_gray) {
            VZ_LOGW("[%s]cannot open gray u16 stream\n");
            c.en_save_gray_u16 = 0;
        }
    }
    if (c.en_save_replay && !p->rec_replay)
        open_replay_stream(p, info);
    // With manual saving the streams are still created here, but frames arrive only through
    // vezor_cap_save_frame.
    if (!p->rec_replay || c.en_save_manually == 1)
        return 0;
    // One frame-info property precedes each batch of frames.
    int rc = vz_rec_prop_gen(p, "VZ_FRAME_INFO", info, sizeof *info);
    uint64_t fsize = info->frame_size;
    // Frames are taken at multiples of frame_size within the delivered bytes: with frame_size
    // 1000, bytes 2500 and n 3, frames 0 and 1 are written and frame 2, ending at 3000, is not;
    // the result still depends only on the writes made.
    for (uint32_t i = 0; i < n && rc == 0; i++) {
        // The frame path gives a cut frame its cut size; never read past
        // what the caller's buffer received all the same.
        if (fsize == 0 || (uint64_t)(i + 1) * fsize > bytes) {
            VZ_LOGW("[%s]frame %u of %u bytes beyond the %u delivered: not recorded\n", i,
                    (unsigned)fsize, bytes);
            break;
        }
        rc = oni_ostream_save_frame(p->rec_replay, buf + (uint64_t)i * fsize, (uint32_t)fsize, 0);
    }
    return rc == 0 ? 0 : -1;
}

void vz_rec_end_on_failure(vezor_dev_priv_t *p)
{
    VZ_LOGW("[%s]recording %s ended at a failed write\n",
            p->cap_cfg.fname_replay ? p->cap_cfg.fname_replay : "");
    // With the writer gone, vz_rec_save_frames returns 0 for every later frame until the next
    // start.
    vz_rec_abandon(p);
    p->err_arg = 0;
    // The failure is left pending on the handle, with argument 0, rather than returned from here.
    p->pending_err = VEZOR_ERR_CAP_ERROR;
}

int vz_rec_save_decoded(vezor_dev_priv_t *p, bool gray, const void *data, uint32_t bytes)
{
    oni_ostream_t *s = gray ? p->rec_gray : p->rec_dist;
    uint8_t on = gray ? p->cap_cfg.en_save_gray_u16 : p->cap_cfg.en_save_dist_u16;
    // Both the switch and the stream are needed; otherwise 0, as for an image not asked for.
    if (!on || !s)
        return 0;
    return oni_ostream_save_frame(s, data, bytes, 0);
}

extern "C" int vezor_cap_save_frame(vezor_dev_t *dev, const uint8_t *frame, uint32_t len,
                                    const vezor_frame_info_t *info)
{
    // The scope counts this call, so a close waits for it; priv() is null when the call could not
    // enter.
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    if (!p || !frame || len == 0)
        return -22;
    // A given info must describe exactly len bytes; info may also be omitted.
    if (info && info->frame_size != len) {
        VZ_LOGD("[%s]wrong frame len: %u (expect %u)\n", len, info->frame_size);
        return -22;
    }
    // EOF unless a replay stream exists and saving is manual: the frame is then not taken.
    int rc = VEZOR_ERR_CAP_EOF;
    pthread_mutex_lock(&p->rec_mutex);
    if (p->rec_replay && p->cap_cfg.en_save_manually == 1) {
        rc = 0;
        // The info is written before the frame, and a failed info write skips the frame.
        if (info && vz_rec_prop_gen(p, "VZ_FRAME_INFO", info, sizeof *info) != 0)
            rc = VEZOR_ERR_CAP_ERROR;
        if (rc == 0 && oni_ostream_save_frame(p->rec_replay, frame, len, 0) != 0)
            rc = VEZOR_ERR_CAP_ERROR;
    }
    pthread_mutex_unlock(&p->rec_mutex);
    return rc;
}

extern "C" int vezor_cap_seek_frame(vezor_dev_t *dev, int idx, int whence)
{
    vz_dev_api_scope in(dev, __func__);
    vezor_dev_priv_t *p = in.priv();
    // Seeking is only for devices read from a file; every other interface gets -1.
    if (!p || dev->if_info.type != DEV_IF_FILE)
        return -1;
    return vezor_ll_cap_seek(&p->ll, idx, whence);
}
