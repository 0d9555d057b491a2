/*
 * Replay-file transport: the recorded device state. The reader's property
 * callback mirrors the VZ_ properties into the private block, extracts an
 * embedded calibration file while the recording opens, and queues the
 * parameters that must reach the device again while frames are read; the
 * parameter requests of the core are answered from the mirror.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_file_ll.h"

namespace {

// Reads an INT property as the first 8 bytes of the value in host byte order; a null value or one
// shorter than 8 bytes gives 0 and is never read.
uint64_t prop_int(const void *value, uint32_t size)
{
    uint64_t v = 0;
    if (value && size >= 8)
        memcpy(&v, value, 8);
    return v;
}

// Format 1 gives 2, format 4 gives 1 and any other format 4. frame_buf_size uses this count: for
// 320x240 at format 2 it asks for 320*240*4*2+2048 = 616448 bytes.
uint32_t dcs_of_format(uint32_t fmt) { return fmt == 1 ? 2 : fmt == 4 ? 1 : 4; }

// Only ever grows the capability: a value not above the current maximum, negative or above 65535
// is ignored. Callers pass 0 for the dimension they do not touch.
void raise_cap(file_ll_priv_t *p, int64_t w, int64_t h)
{
    if (w > p->cap.max_frame_width && w <= UINT16_MAX)
        p->cap.max_frame_width = (uint16_t)w;
    if (h > p->cap.max_frame_height && h <= UINT16_MAX)
        p->cap.max_frame_height = (uint16_t)h;
}

// A 16-byte value is taken as the old form; any other size is copied over a zeroed ROI, so a short
// value leaves the remaining fields 0 and a long one is cut to the struct size.
void set_roi(file_ll_priv_t *p, const uint8_t *v, uint32_t size)
{
    vezor_param_roi_t roi;
    memset(&roi, 0, sizeof roi);
    if (size == 16) {
        /* The old form: four corners and the pixel and frame sizes. */
        int a = vz_rd_s16le(v), b = vz_rd_s16le(v + 2), c = vz_rd_s16le(v + 4),
            d = vz_rd_s16le(v + 6);
        // x and y give the binning through their ratio: x=2, y=8 gives 4, so binning 1. A ratio
        // outside 4, 16, 64 and 8, or x=0, gives 0.
        uint32_t x = vz_rd_u32le(v + 8), y = vz_rd_u32le(v + 12);
        VZ_LOGD("[%s]REP: old ROI info detected: %d,%d,%d,%d\n", a, b, c, d);
        // Corners a=0, b=319, c=0, d=119 give erow 239 and ecol 319. scol and srow stay 0, so
        // raise_cap below sees 320x240.
        roi.erow = (uint16_t)((d - c) * 2 + 1);
        roi.ecol = (uint16_t)(b - a);
        roi.max_fsize = y;
        uint32_t ratio = x ? y / x : 0;
        roi.binning = ratio == 4 ? 1 : ratio == 16 ? 2 : ratio == 64 ? 3 : ratio == 8 ? 4 : 0;
    } else {
        memcpy(&roi, v, size < sizeof roi ? size : sizeof roi);
    }
    p->roi = roi;
    raise_cap(p, (int64_t)roi.ecol - roi.scol + 1, (int64_t)roi.erow - roi.srow + 1);
}

// The calibration file of the live camera may already sit under the name:
// the embedded one is written beside it under a name of its own and renamed
// over it only once the whole recording opened (file_ll_calib_finish).
void calib_begin(file_ll_priv_t *p, const char *recorded)
{
    /* The name the core looks for: the device's parameter id in the path prefix. */
    uint32_t id = (((uint32_t)p->wafer_id << 16) | p->chip_id) ^ p->serial;
    // Without a host or path prefix, the name is relative to the working directory.
    const char *prefix = p->ll && p->ll->host ? p->ll->host->path_prefix : nullptr;
    // VZ_DEV_ID 0x0000000512345678 gives wafer 0x34, chip 0x5678 and serial 5, so id (0x345678 ^
    // 5) = 3430013. This relies on VZ_DEV_ID arriving before the calibration name.
    snprintf(p->calib_fname, sizeof p->calib_fname, "%svezor_param_%u.bin", prefix ? prefix : "",
             id);
    VZ_LOGD("[%s]embedded calib fname: %s, save to %s\n", recorded, p->calib_fname);
    // A second embedded file closes the first; the first entry stays in the list and is still
    // renamed at finish unless a write to it failed.
    if (p->calib_fp) {
        fclose(p->calib_fp);
        p->calib_fp = nullptr;
    }
    file_ll_calib_t c;
    c.dst = p->calib_fname;
    // 32 extra bytes hold the suffix that vz_create_beside adds to the target name.
    char tmp[sizeof p->calib_fname + 32];
    int fd = vz_create_beside(p->calib_fname, "part", tmp, sizeof tmp);
    c.tmp = tmp;
    p->calib_fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    // No entry is pushed on failure, so the data that follows is dropped by calib_data with a
    // warning.
    if (!p->calib_fp) {
        if (fd >= 0) {
            close(fd);
            unlink(c.tmp.c_str());
        }
        VZ_LOGW("[%s]Open calib data file failed: %s\n", p->calib_fname);
        return;
    }
    // Pushed only with the file open, so calib.back() in calib_data and calib_file_finish is
    // always this file's entry.
    p->calib.push_back(c);
}

// Appends one data property to the file being extracted. A size of 0 writes nothing; a short write
// marks the entry failed, so finish removes the part file and leaves the target untouched.
void calib_data(file_ll_priv_t *p, const void *value, uint32_t size)
{
    if (!p->calib_fp) {
        VZ_LOGW("[%s]Wrong calib data in replay file: no calib file openned\n");
        return;
    }
    if (size && fwrite(value, 1, size, p->calib_fp) != size) {
        VZ_LOGW("[%s]Write calib data file failed\n");
        p->calib.back().failed = true;
    }
}

// Each push carries a copy of the current ROI, so an ROI push holds the value set_roi stored just
// before. fetch_frame takes the queue by swapping it under reader_mutex.
void queue(file_ll_priv_t *p, int kind, uint32_t a, uint32_t b)
{
    file_ll_push_t push;
    memset(&push, 0, sizeof push);
    push.kind = kind;
    push.a = a;
    push.b = b;
    push.roi = p->roi;
    p->pending.push_back(push);
}

// Logging only; a REAL is read as 8 bytes of double and a STRING is printed to its recorded size,
// without needing a terminator.
void log_prop(int kind, const char *name, const void *value, uint32_t size)
{
    switch (kind) {
    case ONI_PROP_INT:
        VZ_LOGT("[%s]PROP-INT  %s=%llu\n", name, (unsigned long long)prop_int(value, size));
        break;
    case ONI_PROP_REAL: {
        double d = 0;
        if (value && size >= 8)
            memcpy(&d, value, 8);
        VZ_LOGT("[%s]PROP-REAL %s=%f\n", name, d);
        break;
    }
    case ONI_PROP_STRING:
        VZ_LOGT("[%s]PROP-STR  %s=%.*s\n", name, (int)size, value ? (const char *)value : "");
        break;
    case ONI_PROP_GENERAL:
        VZ_LOGT("[%s]PROP-GEN  %s=%d bytes\n", name, (int)size);
        break;
    default:
        VZ_LOGD("[%s]PROP-UNKNOWN: %s\n", name);
        break;
    }
}

} // namespace

void _fill_ll_on_get_property(oni_reader_t *r, int kind, const char *name, const void *value,
                              uint32_t size, void *arg)
{
    vezor_ll_dev_t *ll = static_cast<vezor_ll_dev_t *>(arg);
    file_ll_priv_t *p = static_cast<file_ll_priv_t *>(ll->priv);
    // Only properties of the replay and device streams are mirrored; any other stream, or an
    // unnamed one, is skipped.
    oni_istream_t *s = oni_reader_get_cur_stream(r);
    if (!s || !s->name || !name)
        return;
    bool replay = strcmp(s->name, FILE_LL_REPLAY_STREAM) == 0;
    // Set on every replay-stream property, so open fails with "No replay stream" only when the
    // recording gave none.
    if (replay)
        p->stream = s;
    if (!replay && strcmp(s->name, FILE_LL_DEVICE_STREAM) != 0)
        return;
    log_prop(kind, name, value, size);
    const uint8_t *v = static_cast<const uint8_t *>(value);
    uint64_t iv = kind == ONI_PROP_INT ? prop_int(value, size) : 0;
    uint32_t u = (uint32_t)iv;
    // While open parses the header area, properties only fill the mirror. Met later during a frame
    // read, the ones that change the device are also queued.
    bool later = !p->opening;

    if (kind == ONI_PROP_STRING && strcmp(name, "VZ_PRODUCT") == 0) {
        memset(p->product, 0, sizeof p->product);
        // strnlen bounds the read to the recorded size, and at most 31 bytes are kept, so product
        // always ends in a zero.
        size_t n = strnlen((const char *)v, size);
        memcpy(p->product, v, n < sizeof p->product - 1 ? n : sizeof p->product - 1);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_DEV_ID") == 0) {
        // Bits 24-31 give the part, 16-23 the wafer, 0-15 the chip and 32-63 the serial.
        p->part_id = (uint16_t)((iv >> 24) & 0xff);
        p->wafer_id = (uint16_t)((iv >> 16) & 0xff);
        p->chip_id = (uint16_t)(iv & 0xffff);
        p->serial = (uint32_t)(iv >> 32);
        VZ_LOGT("[%s]pid/wid/cid/s = %x/%x/%x/%x\n", p->part_id, p->wafer_id, p->chip_id,
                p->serial);
    } else if (kind == ONI_PROP_GENERAL && strcmp(name, "VZ_DEV_VER") == 0) {
        memset(p->dev_ver, 0, sizeof p->dev_ver);
        memcpy(p->dev_ver, v, size < 8 ? size : 8);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_DEV_MAX_FPS") == 0) {
        p->cap.max_fps = (uint16_t)u;
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_DEV_MAX_INTG_US") == 0) {
        p->cap.max_intg_us = (uint16_t)u;
    } else if (kind == ONI_PROP_GENERAL && strcmp(name, "VZ_FRAME_INFO") == 0) {
        // Replaces the whole frame information. Later IMGW, IMGH or FMT properties override single
        // fields, so recording order decides the result.
        memset(&p->frame_info, 0, sizeof p->frame_info);
        memcpy(&p->frame_info, v, size < sizeof p->frame_info ? size : sizeof p->frame_info);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_FRAME_IMGW") == 0) {
        p->frame_info.width = u;
        raise_cap(p, u, 0);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_FRAME_IMGH") == 0) {
        p->frame_info.height = u;
        raise_cap(p, 0, u);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_FRAME_FMT") == 0) {
        p->frame_info.frame_format = (uint16_t)u;
        // dcs_cnt feeds frame_buf_size, so a format change also changes the next read buffer.
        p->dcs_cnt = dcs_of_format(u);
        VZ_LOGD("[%s]REP: frame_format set to %u\n", u);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_FRAME_FPS") == 0) {
        // pace reads this for the next frame. In paced mode, a recording of fps 0 means no
        // waiting.
        p->fps = u;
        VZ_LOGT("[%s]REP: fps change to %u (dummy)\n", u);
        if (later)
            queue(p, FILE_LL_PUSH_FPS, u, 0);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_FRAME_MOD_FREQ") == 0) {
        /* Recordings write the frequency, then the first dual frequency,
         * which may be 0: never let that 0 stop the modulation. */
        if (u == 0 && p->mod_freq != 0)
            return;
        // dual_freq[0] follows the single frequency so a later FREQ1 push pairs with it.
        p->mod_freq = u;
        p->dual_freq[0] = u;
        if (later)
            queue(p, FILE_LL_PUSH_MOD_FREQ, u, 0);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_FRAME_MOD_FREQ1") == 0) {
        // The push pairs the latest first frequency with this second one.
        p->dual_freq[1] = u;
        if (later)
            queue(p, FILE_LL_PUSH_DUAL_FREQ, p->dual_freq[0], u);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_CONF_INTG1_US") == 0) {
        p->intg_us[0] = u;
        VZ_LOGD("[%s]REP: intg1_us set to %u\n", u);
    } else if (kind == ONI_PROP_INT && strcmp(name, "VZ_CONF_INTG2_US") == 0) {
        p->intg_us[1] = u;
        VZ_LOGD("[%s]REP: intg2_us set to %u, hdr_en=%d (intg1=%u)\n", u, u != 0, p->intg_us[0]);
        // A second integration time of 0 queues an HDR push that clears the filter in
        // file_ll_apply_pending.
        if (later)
            queue(p, FILE_LL_PUSH_HDR, p->intg_us[0], u);
    } else if (kind == ONI_PROP_GENERAL && strcmp(name, "VZ_FRAME_ROI_INFO") == 0) {
        set_roi(p, v, size);
        if (later)
            queue(p, FILE_LL_PUSH_ROI, 0, 0);
    } else if (kind == ONI_PROP_STRING && strcmp(name, "VZ_FILENAME_CALIB") == 0) {
        // Calibration properties met after open are ignored, so replaying never rewrites the file.
        if (!later)
            calib_begin(p, (const char *)v);
    } else if (kind == ONI_PROP_GENERAL && strcmp(name, "VZ_FILEDATA_CALIB") == 0) {
        if (!later)
            calib_data(p, v, size);
    }
}

// A failed fclose marks the newest entry failed. With keep false, as from free_priv or a failed
// open, every part file is removed. A failed rename also removes its part file and leaves the
// target as it was. The list is empty afterwards, so a second call does nothing.
void file_ll_calib_finish(file_ll_priv_t *p, bool keep)
{
    if (p->calib_fp) {
        bool closed = fclose(p->calib_fp) == 0;
        p->calib_fp = nullptr;
        if (!closed && !p->calib.empty()) {
            VZ_LOGW("[%s]Write calib data file failed\n");
            p->calib.back().failed = true;
        }
    }
    for (const file_ll_calib_t &c : p->calib) {
        if (keep && !c.failed && rename(c.tmp.c_str(), c.dst.c_str()) == 0) {
            VZ_LOGD("[%s]Extracted calib file `%s` from replay.\n", c.dst.c_str());
            continue;
        }
        if (keep)
            VZ_LOGE("[%s]calib file %s not extracted: kept as it was\n", c.dst.c_str());
        unlink(c.tmp.c_str());
    }
    p->calib.clear();
}

// Pushes run in recorded order.
void file_ll_apply_pending(vezor_ll_dev_t *ll, std::vector<file_ll_push_t> &pending)
{
    const vezor_ll_host_t *host = ll->host;
    for (const file_ll_push_t &q : pending) {
        // Without any of the host's param_set or filter_set, the rest is dropped; the clear below
        // still empties the queue.
        if (!host || !host->param_set || !host->filter_set)
            break;
        vezor_param_item_t it;
        memset(&it, 0, sizeof it);
        switch (q.kind) {
        case FILE_LL_PUSH_FPS:
            it.param_id = PARAM_FRAME_RATE;
            it.param_val_len = 4;
            it.param_val.frame_rate.fps = q.a;
            if (host->param_set(ll, &it, 1))
                VZ_LOGD("[%s]REP: fps set to %u\n", q.a);
            else
                VZ_LOGE("[%s]REP: fps set to %u failed\n", q.a);
            break;
        case FILE_LL_PUSH_MOD_FREQ:
            it.param_id = PARAM_MOD_FREQ;
            it.param_val_len = 4;
            // The frequency is written as 4 little-endian bytes at the start of the value union.
            vz_wr_u32le(&it.param_val, q.a);
            if (host->param_set(ll, &it, 1))
                VZ_LOGD("[%s]REP: mod_freq set to %u\n", q.a);
            else
                VZ_LOGE("[%s]REP: mod_freq set to %u failed\n", q.a);
            break;
        case FILE_LL_PUSH_DUAL_FREQ:
            it.param_id = PARAM_DUAL_MOD_FREQ;
            it.param_val_len = 8;
            it.param_val.dual_freq.mod_freq0 = q.a;
            it.param_val.dual_freq.mod_freq1 = q.b;
            if (host->param_set(ll, &it, 1))
                VZ_LOGD("[%s]REP: mod_freq set to %u %d\n", q.a, (int)q.b);
            else
                VZ_LOGE("[%s]REP: mod_freq set to %u %u failed\n", q.a, q.b);
            break;
        case FILE_LL_PUSH_HDR: {
            int rc;
            // A nonzero second time enables the filter with both times; 0 passes no arguments.
            if (q.b) {
                vezor_filter_args_u args;
                memset(&args, 0, sizeof args);
                args.intg.intg_3d = (uint16_t)q.a;
                args.intg.intg_3dhdr = (uint16_t)q.b;
                rc = host->filter_set(ll, VEZOR_FILTER_ID_HDR, &args);
            } else {
                rc = host->filter_set(ll, VEZOR_FILTER_ID_HDR, nullptr);
            }
            if (rc != 0)
                VZ_LOGE("[%s]REP: hdr filter set to %u/%u failed\n", q.a, q.b);
            break;
        }
        case FILE_LL_PUSH_ROI:
            it.param_id = PARAM_ROI;
            it.param_val_len = sizeof(vezor_param_roi_t);
            it.param_val.roi = q.roi;
            if (host->param_set(ll, &it, 1))
                VZ_LOGD("[%s]REP: roi set ok\n");
            else
                VZ_LOGE("[%s]REP: roi set  failed\n");
            break;
        default:
            break;
        }
    }
    // Cleared either way, so nothing is pushed twice.
    pending.clear();
}

// Reads the first 4 bytes of each value as little-endian. A frame rate in 1..999 changes fps only
// in paced mode and is ignored in sync mode; above 999 the mode switches and fps is kept. A
// frequency is only logged, other ids are ignored, and the result is always true.
bool file_ll_param_set(vezor_ll_dev_t *ll, const vezor_ll_param_item_t *items, int cnt)
{
    file_ll_priv_t *p = static_cast<file_ll_priv_t *>(ll->priv);
    for (int i = 0; p && items && i < cnt; i++) {
        uint32_t v = vz_rd_u32le(&items[i].param_val);
        if (items[i].param_id == PARAM_FRAME_RATE) {
            if (v == 0) {
                // In sync mode the reader skips pace and fetches as soon as it is released.
                p->sim_mode = 0;
                VZ_LOGD("[%s]REP_SET: file replay set to sync mode\n");
            } else if (v > 999) {
                p->sim_mode = 1;
                VZ_LOGD("[%s]REP_SET: file replay set to sim mode\n");
            } else if (p->sim_mode) {
                p->fps = v;
                VZ_LOGD("[%s]REP_SET: file replay sim mode set fps to %d\n", (int)v);
            }
        } else if (items[i].param_id == PARAM_MOD_FREQ) {
            VZ_LOGD("[%s]REP_SET: mod freq to %u\n", v);
        }
    }
    return true;
}

bool file_ll_param_get(vezor_ll_dev_t *ll, vezor_ll_param_item_t *items, int cnt)
{
    file_ll_priv_t *p = static_cast<file_ll_priv_t *>(ll->priv);
    if (!p || !items)
        return true;
    /* The reader thread updates the mirror as it meets properties. */
    pthread_mutex_lock(&p->reader_mutex);
    for (int i = 0; i < cnt; i++) {
        vezor_ll_param_item_t *it = &items[i];
        uint8_t *val = reinterpret_cast<uint8_t *>(&it->param_val);
        // Each value starts zeroed, so an unknown id comes back all zero with its param_val_len
        // untouched.
        memset(val, 0, sizeof it->param_val);
        switch (it->param_id) {
        case PARAM_MOD_FREQ:
            it->param_val_len = 4;
            vz_wr_u32le(val, p->mod_freq);
            break;
        case PARAM_INFO_PRODUCT: {
            size_t n = strnlen(p->product, sizeof p->product);
            // At most 17 bytes of the product name are returned; the copy carries no terminator of
            // its own.
            n = n < 17 ? n : 17;
            it->param_val_len = (uint8_t)n;
            memcpy(val, p->product, n);
            break;
        }
        case PARAM_INFO_CAPABILITY:
            it->param_val_len = 12;
            vz_wr_u16le(val, p->cap.max_frame_width);
            vz_wr_u16le(val + 2, p->cap.max_frame_height);
            // A fixed 2 is reported here, whatever the recording holds.
            vz_wr_u16le(val + 4, 2);
            // 60 and 1500 stand in when the recording had no VZ_DEV_MAX_FPS or VZ_DEV_MAX_INTG_US,
            // or recorded 0.
            vz_wr_u16le(val + 6, p->cap.max_fps ? p->cap.max_fps : 60);
            vz_wr_u16le(val + 8, p->cap.max_intg_us ? p->cap.max_intg_us : 1500);
            break;
        case PARAM_INFO_SERIAL:
            // Only the first 4 of the 12 bytes carry the serial; the rest stay zero.
            it->param_val_len = 12;
            vz_wr_u32le(val, p->serial);
            break;
        case PARAM_INFO_VERSION:
            it->param_val_len = 8;
            memcpy(val, p->dev_ver, 8);
            break;
        case PARAM_INFO_SENSOR:
            it->param_val_len = 6;
            vz_wr_u16le(val, p->part_id);
            vz_wr_u16le(val + 2, p->chip_id);
            vz_wr_u16le(val + 4, p->wafer_id);
            break;
        case PARAM_ROI:
            it->param_val_len = sizeof(vezor_param_roi_t);
            memcpy(val, &p->roi, sizeof p->roi);
            break;
        case PARAM_FRAME_FORMAT:
            it->param_val_len = 4;
            vz_wr_u32le(val, p->frame_info.frame_format);
            break;
        case PARAM_FRAME_RATE:
            it->param_val_len = 4;
            vz_wr_u32le(val, p->fps);
            break;
        case PARAM_INTG_TIME:
            it->param_val_len = 4;
            // The time is cut to 16 bits inside a 4-byte value; the upper bytes stay zero.
            vz_wr_u16le(val, (uint16_t)p->intg_us[0]);
            break;
        case PARAM_HDR_INTG_TIME:
            it->param_val_len = 4;
            vz_wr_u16le(val, (uint16_t)p->intg_us[1]);
            break;
        case PARAM_DUAL_MOD_FREQ:
            it->param_val_len = 8;
            // Reports the pair as last mirrored, so the first value follows VZ_FRAME_MOD_FREQ.
            vz_wr_u32le(val, p->dual_freq[0]);
            vz_wr_u32le(val + 4, p->dual_freq[1]);
            break;
        default:
            break;
        }
    }
    pthread_mutex_unlock(&p->reader_mutex);
    return true;
}
