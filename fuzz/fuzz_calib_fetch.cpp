// The calibration package fetch (vezor_param_load_from_dev) from a scripted
// camera behind the transport table. The input is:
//   byte 0      switches: 1 make the sizes agree (the device's package size
//               and the package's own set to the frames sent), 2 send a
//               stray frame of another format first, 4 send one frame less
//               than the package holds;
//   bytes 1-18  the device's answer to the package query (valid, flag, id,
//               time stamp, whole size, data size);
//   bytes 19-20 the device's software version;
//   the rest    the package as stored (its 18-byte header, then the data),
//               sent as 153600-byte format-171 frames padded with 0x01.
// The camera hands out one frame per request of the core, then reports the
// end of the stream. Properties: the device is always put back to normal
// mode; a fetch that succeeds leaves a parameter file that verifies (for a
// plain package, the package's data byte for byte, as its frames carry it,
// padding included); a failed plain fetch leaves the local parameter file
// as it was.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/vz_wire.h"
#include "calib/vz_param.h"
#include "core/vz_priv.h"
#include "fuzz_dev.h"
#include "ll/vz_ll.h"

namespace {

constexpr size_t kMaxInput = 1 << 18;
constexpr uint32_t kFrame = 153600;
constexpr uint16_t kFmt = 171;

// ---- the scripted camera ----

struct Cam {
    uint8_t calib_answer[18];
    uint16_t sw_ver;
    std::vector<std::vector<uint8_t>> chunks; // stream bytes, one frame each
    int last_mode = -1;

    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    pthread_t th;
    bool running = false, quit = false;
    int releases = 0;
    size_t next = 0;
    vezor_ll_dev_t *ll = nullptr;
    vezor_ll_cap_evt_f cb = nullptr;
    void *cb_arg = nullptr;
};
Cam g_cam;

void *deliver(void *)
{
    Cam &c = g_cam;
    pthread_mutex_lock(&c.mu);
    for (;;) {
        while (!c.quit && c.releases == 0)
            pthread_cond_wait(&c.cv, &c.mu);
        if (c.quit)
            break;
        c.releases--;
        const bool more = c.next < c.chunks.size();
        const std::vector<uint8_t> *chunk = more ? &c.chunks[c.next++] : nullptr;
        pthread_mutex_unlock(&c.mu);
        if (chunk)
            c.cb(c.ll, 0, const_cast<uint8_t *>(chunk->data()), (uint32_t)chunk->size(), c.cb_arg);
        else
            c.cb(c.ll, VEZOR_ERR_CAP_EOF, nullptr, 0, c.cb_arg);
        pthread_mutex_lock(&c.mu);
    }
    pthread_mutex_unlock(&c.mu);
    return nullptr;
}

void stop_delivery()
{
    Cam &c = g_cam;
    pthread_mutex_lock(&c.mu);
    const bool was = c.running;
    c.quit = true;
    pthread_cond_broadcast(&c.cv);
    pthread_mutex_unlock(&c.mu);
    if (was)
        pthread_join(c.th, nullptr);
    c.running = false;
}

bool s_init(void) { return true; }
void s_uninit(void) {}
void s_set_debug(int) {}
const vezor_ll_ops_t &table();
bool s_dev_open(vezor_ll_dev_t *ll)
{
    ll->priv = &g_cam;
    ll->ops = &table();
    ll->if_info.type = DEV_IF_USB;
    ll->if_info.info.usb.usb_speed = 3; // high speed: no resets at open
    return true;
}
bool s_dev_open_by_fd(vezor_ll_dev_t *, int) { return false; }
void s_dev_close(vezor_ll_dev_t *ll)
{
    stop_delivery();
    ll->priv = nullptr;
}
int s_dev_list(vezor_ll_dev_t *, int) { return 0; }
void s_cap_abort(vezor_ll_dev_t *) {}
void s_cap_wait(vezor_ll_dev_t *)
{
    pthread_mutex_lock(&g_cam.mu);
    g_cam.releases++;
    pthread_cond_broadcast(&g_cam.cv);
    pthread_mutex_unlock(&g_cam.mu);
}
bool s_cap_start(vezor_ll_dev_t *ll, uint32_t, vezor_ll_cap_evt_f cb, void *arg)
{
    stop_delivery();
    Cam &c = g_cam;
    c.ll = ll;
    c.cb = cb;
    c.cb_arg = arg;
    c.quit = false;
    c.releases = 0;
    c.next = 0;
    vzf::check(pthread_create(&c.th, nullptr, deliver, nullptr) == 0, "delivery thread");
    c.running = true;
    return true;
}
bool s_cap_stop(vezor_ll_dev_t *)
{
    stop_delivery();
    return true;
}
bool s_reg(vezor_ll_dev_t *, uint8_t, uint32_t, uint32_t *, uint16_t) { return true; }
bool s_reg_w(vezor_ll_dev_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) { return true; }
bool s_param_set(vezor_ll_dev_t *, const vezor_ll_param_item_t *items, int cnt)
{
    for (int i = 0; i < cnt; i++)
        if (items[i].param_id == PARAM_DEV_MODE)
            g_cam.last_mode = items[i].param_val.raw[0];
    return true;
}
bool s_param_get(vezor_ll_dev_t *, vezor_ll_param_item_t *items, int cnt)
{
    for (int i = 0; i < cnt; i++) {
        vezor_ll_param_item_t &it = items[i];
        memset(&it.param_val, 0, sizeof it.param_val);
        vezor_param_val_u &v = it.param_val;
        it.param_val_len = 4;
        switch (it.param_id) {
        case PARAM_INFO_VENDOR:
            strncpy(v.info_vendor, "VEZOR", sizeof v.info_vendor);
            it.param_val_len = 18;
            break;
        case PARAM_INFO_PRODUCT:
            // The TI driver fetches nothing by itself at open.
            strncpy(v.info_product, "VZ-K0-FUZZ", sizeof v.info_product);
            it.param_val_len = 18;
            break;
        case PARAM_INFO_SERIAL:
            memcpy(v.raw, "\x78\x56\x34\x12\xf0\xde\xbc\x9a\x0f\x0f\x0f\x0f", 12);
            it.param_val_len = 12;
            break;
        case PARAM_INFO_VERSION:
            v.raw[0] = 1;
            v.raw[2] = (uint8_t)g_cam.sw_ver;
            v.raw[3] = (uint8_t)(g_cam.sw_ver >> 8);
            it.param_val_len = 8;
            break;
        case PARAM_INFO_CALIB:
            memcpy(v.raw, g_cam.calib_answer, 18);
            it.param_val_len = 18;
            break;
        default:
            break;
        }
    }
    return true;
}

bool s_exe_cmd(vezor_ll_dev_t *, uint8_t, uint8_t, uint16_t, void *, uint32_t, uint32_t)
{
    return true;
}
int s_tx_data(vezor_ll_dev_t *, const void *, uint32_t len) { return (int)len; }
int s_cap_seek(vezor_ll_dev_t *, int, int) { return -1; }
bool s_dev_reset(vezor_ll_dev_t *, uint8_t) { return true; }

const vezor_ll_ops_t &table()
{
    static const vezor_ll_ops_t t = {
        s_init,     s_uninit,    s_set_debug, s_dev_open,  s_dev_open_by_fd, s_dev_close,
        s_dev_list, s_exe_cmd,   s_tx_data,   s_cap_abort, s_cap_wait,       s_cap_start,
        s_cap_stop, s_cap_seek,  s_dev_reset, s_reg_w,     s_reg,            s_param_set,
        s_param_get,
    };
    return t;
}

// ---- the package as frames ----

std::vector<uint8_t> frame_chunk(vz_ostream_t *os, uint16_t idx, uint16_t fmt,
                                 const uint8_t *data, size_t n)
{
    std::vector<uint8_t> frame(kFrame, 0x01);
    if (n)
        memcpy(frame.data(), data, n < kFrame ? n : kFrame);
    vz_frame_desc_t d;
    memset(&d, 0, sizeof d);
    d.frame_size = kFrame;
    d.frame_idx = idx;
    d.frame_format = fmt;
    d.fmt.lo.width = 320;
    d.fmt.lo.height = 240;
    vz_stream_hdr_t hdr;
    vz_ostream_mkhdr(os, &hdr, &d, frame.data(), (int)kFrame, 0);
    std::vector<uint8_t> out(sizeof hdr + kFrame);
    memcpy(out.data(), &hdr, sizeof hdr);
    memcpy(out.data() + sizeof hdr, frame.data(), kFrame);
    return out;
}

void put_u32(uint8_t *b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[i] = (uint8_t)(v >> (8 * i));
}

std::vector<uint8_t> read_all(const char *path, bool *exists)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path, "rb");
    *exists = f != nullptr;
    if (!f)
        return out;
    uint8_t b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        out.insert(out.end(), b, b + n);
    fclose(f);
    return out;
}

vezor_dev_t *open_device()
{
    static vezor_dev_t *dev = [] {
        vzf::lib_start();
        static const vezor_ll_ops_t *const tables[] = {&table()};
        vz_ll_set_tables_for_test(tables, 1);
        vezor_dev_t *d = vezor_dev_open_by_uri("usb://1:1");
        vzf::check(d != nullptr, "scripted device opens");
        atexit([] {
            vezor_dev_close(dev);
            vz_ll_set_tables_for_test(nullptr, 0);
        });
        return d;
    }();
    return dev;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput || size < 21)
        return 0;
    // An exact-size copy, so an overread of the input shows.
    vzf::Exact<uint8_t> in(size);
    memcpy(in.p, data, size);
    const uint8_t sw = in.p[0];
    memcpy(g_cam.calib_answer, in.p + 1, 18);
    g_cam.sw_ver = (uint16_t)(in.p[19] | in.p[20] << 8);
    std::vector<uint8_t> pkg(in.p + 21, in.p + size);
    const uint32_t nframes = pkg.empty() ? 1 : (uint32_t)((pkg.size() + kFrame - 1) / kFrame);
    if (sw & 1) {
        put_u32(g_cam.calib_answer + 10, nframes * kFrame);
        if (pkg.size() >= 18)
            put_u32(pkg.data() + 10, nframes * kFrame);
    }
    vz_ostream_t *os = vz_ostream_create();
    vzf::check(os != nullptr, "stream builder");
    g_cam.chunks.clear();
    if (sw & 2)
        g_cam.chunks.push_back(frame_chunk(os, 0, 2, pkg.data(), 0));
    const uint32_t send = (sw & 4) && nframes > 1 ? nframes - 1 : nframes;
    for (uint32_t k = 0; k < send; k++) {
        const size_t at = (size_t)k * kFrame;
        const size_t n = pkg.size() > at ? pkg.size() - at : 0;
        g_cam.chunks.push_back(frame_chunk(os, (uint16_t)k, kFmt, pkg.data() + at, n));
    }
    vz_ostream_destroy(os);

    vezor_dev_t *dev = open_device();
    vzf::clear_prefix();
    char param[256];
    vzf::check(vz_priv_get_param_absolute_name(dev, param, sizeof param) != nullptr, "param name");
    // A local file the fetch must keep when the package does not verify.
    static const uint8_t kLocal[] = "local parameter file";
    FILE *f = fopen(param, "wb");
    vzf::check(f && fwrite(kLocal, 1, sizeof kLocal, f) == sizeof kLocal && fclose(f) == 0,
               "local file");

    g_cam.last_mode = -1;
    const bool ok = vezor_param_load_from_dev(dev);
    vzf::check(g_cam.last_mode == DEV_MODE_NORMAL || g_cam.last_mode == -1,
               "device back in normal mode");
    bool exists = false;
    const std::vector<uint8_t> now = read_all(param, &exists);
    const uint8_t flag = pkg.size() >= 2 ? pkg[1] : 0;
    if (ok) {
        vezor_param_file_t *pf = static_cast<vezor_param_file_t *>(calloc(1, sizeof *pf));
        vzf::check(pf && vezor_param_open_file(pf, param), "fetched file verifies");
        vezor_param_close(pf);
        free(pf);
        if (flag != 1) {
            // The camera's package is what its frames carry: the padding of
            // the last frame counts when the header's data size reaches it.
            std::vector<uint8_t> sent(pkg);
            sent.resize((size_t)nframes * kFrame, 0x01);
            uint32_t dsize = 0;
            for (int i = 0; i < 4; i++)
                dsize |= (uint32_t)sent[14 + i] << (8 * i);
            vzf::check(now.size() == dsize && dsize <= sent.size() - 18 &&
                           memcmp(now.data(), sent.data() + 18, dsize) == 0,
                       "plain package written byte for byte");
        }
    } else if (flag != 1) {
        vzf::check(exists && now.size() == sizeof kLocal && memcmp(now.data(), kLocal, sizeof kLocal) == 0,
                   "failed fetch keeps the local file");
    }
    vzf::clear_prefix();
    return 0;
}
