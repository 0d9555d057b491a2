// Opening a device: by record (or the first one found), by URI, and the
// identity read that follows the transport open.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "vz_dev_close.h"
#include "vz_dev_life.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"
#include "vz_init.h"

#ifndef VZ_ETH_ACCESS_KEY
#error "VZ_ETH_ACCESS_KEY (device access constant of cid-only eth URIs) is a build setting"
#endif

namespace {

// A full-speed device is reset and reopened at most this often; after that
// it is used as it is (slower, but working).
constexpr int k_max_usb_reset_rounds = 3;
constexpr uint8_t k_usb_high_speed = 3;
constexpr uint32_t k_stream_cache = 10;

vezor_dev_t g_default_dev;

// What the core hands the transport at open: a replay applies the
// parameters and filter switches met in the recording as the caller would.
bool host_param_set(vezor_ll_dev_t *ll, const vezor_param_item_t *items, int cnt)
{
    return vezor_param_batch_set(ll->dev, items, cnt);
}

int host_filter_set(vezor_ll_dev_t *ll, vezor_filter_id_e id, const vezor_filter_args_u *args)
{
    return args ? vezor_filter_enable(ll->dev, id, args, 0) : vezor_filter_disable(ll->dev, id);
}

// Open's steps name open in what they report.
constexpr char k_open_fn[] = "vezor_dev_open";

// A new handle in the record, with its lists, transport record, host
// services and the record's lock; null (record untouched) without memory
// for the handle. Only this thread may enter it until open publishes it.
vezor_dev_priv_t *new_handle(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = new (std::nothrow) vezor_dev_priv_t();
    if (!p)
        return nullptr;
    p->ll.if_info = dev->if_info;
    p->dev_info.id.uri = static_cast<char *>(vz_xcalloc(1, VZ_DEV_URI_SIZE, k_open_fn, -3));
    p->dev_info.calib.freq_list =
        static_cast<uint32_t *>(vz_xcalloc(1, VZ_DEV_FREQ_LIST_BYTES, k_open_fn, -3));
    p->trig_cap = 0;
    p->ll.init_flag = dev->init_flag;
    p->lens_cfg.en_2d_calib = 1;
    p->lens_cfg.en_3d_calib = 1;
    p->lens_sw = VZ_LENS_SW_2D | VZ_LENS_SW_3D;
    p->ll.dev = dev;
    p->ll_host.path_prefix = vz_core_path_prefix();
    p->ll_host.param_set = host_param_set;
    p->ll_host.filter_set = host_filter_set;
    p->ll.host = &p->ll_host;
    vz_dev_attach(dev, p);
    return p;
}

// The waiting and recording locks and the frame reassembler.
void start_sync(vezor_dev_priv_t *p)
{
    if (pthread_cond_init(&p->rdy_cond, nullptr) != 0)
        vz_fatal_exit(k_open_fn, "pthread_cond_init", -1);
    if (pthread_mutex_init(&p->rdy_mutex, nullptr) != 0 ||
        pthread_mutex_init(&p->rec_mutex, nullptr) != 0 ||
        pthread_mutex_init(&p->cap_mutex, nullptr) != 0)
        vz_fatal_exit(k_open_fn, "pthread_mutex_init", -1);
    p->sync_ready = 1;

    p->cap_cfg.cache_frames_cnt = k_stream_cache;
    {
        vz_stream_cfg_t scfg = {k_stream_cache};
        p->stream = vz_stream_create(&scfg);
        if (!p->stream)
            vz_fatal_exit(k_open_fn, "vz_stream_create", -1);
    }
}

// Reads the identity batch into the record and the device information.
bool _vezor_get_info(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    static const vezor_dev_param_e ids[] = {
        PARAM_INFO_VENDOR,  PARAM_INFO_PRODUCT,    PARAM_INFO_SERIAL, PARAM_INFO_VERSION,
        PARAM_INFO_SENSOR,  PARAM_INFO_CAPABILITY, PARAM_INFO_CALIB,
    };
    enum { VENDOR, PRODUCT, SERIAL, VERSION, SENSOR, CAPABILITY, CALIB, N };
    vezor_param_item_t it[N];
    std::memset(static_cast<void *>(it), 0, sizeof it);
    for (int i = 0; i < N; i++) {
        it[i].param_id = ids[i];
        it[i].param_val_len = sizeof(vezor_param_val_u);
    }
    if (!_vezor_param_batch_get(dev, it, N))
        return false;

    vezor_dev_info_t *info = &p->dev_info;
    std::snprintf(dev->vendor, sizeof dev->vendor, "%.*s", 18, it[VENDOR].param_val.info_vendor);
    std::snprintf(dev->product, sizeof dev->product, "%.*s", 18,
                  it[PRODUCT].param_val.info_product);
    info->desc.vendor = dev->vendor;
    info->desc.product = dev->product;

    uint32_t s[3];
    std::memcpy(s, it[SERIAL].param_val.info_serial.serial, sizeof s);
    std::snprintf(dev->serial, sizeof dev->serial, "%08X%08X%08X", s[0], s[1], s[2]);
    std::memcpy(info->id.serial, s, sizeof s);
    info->desc.serial = dev->serial;

    uint32_t vlen = it[VERSION].param_val_len;
    if (vlen > sizeof dev->version)
        vlen = sizeof dev->version;
    std::memcpy(&dev->version, it[VERSION].param_val.raw, vlen);
    std::memcpy(&info->ver, it[VERSION].param_val.raw, vlen);

    uint32_t part_ver = it[SENSOR].param_val.chip_info.part_ver;
    uint32_t chip_id = it[SENSOR].param_val.chip_info.chip_id;
    uint32_t wafer_id = it[SENSOR].param_val.chip_info.wafer_id;
    uint32_t lo = (part_ver << 24) | (wafer_id << 16) | chip_id;
    dev->dev_id = ((uint64_t)(s[0] ^ s[1] ^ s[2]) << 32) | lo;
    info->id.dev_id = dev->dev_id;
    p->param_id = s[0] ^ (chip_id | wafer_id << 16);
    info->chip.uniq_id = p->param_id;
    VZ_LOGD("[%s]SENSOR: p/w/cid=%d/%d/%d. HWID=0x%016llX\n", (int)part_ver, (int)wafer_id,
            (int)chip_id, (unsigned long long)dev->dev_id);

    const vezor_param_cap_t &cap = it[CAPABILITY].param_val.info_capability;
    info->cap.max_frame_width = cap.max_frame_width;
    info->cap.max_frame_height = cap.max_frame_height;
    info->cap.max_fps = cap.max_fps;
    info->cap.max_intg_us = cap.max_intg_us;
    p->cap_w = cap.max_frame_width;
    p->cap_h = cap.max_frame_height;
    p->last_wh = (uint32_t)p->cap_w << 16 | p->cap_h;

    info->calib.flag = it[CALIB].param_val.cinfo.flag;
    info->calib.timestamp = it[CALIB].param_val.cinfo.timestamp;
    info->calib.fsize = it[CALIB].param_val.cinfo.fsize;
    info->calib.datasize = it[CALIB].param_val.cinfo.datasize;
    info->calib.data_fpath = dev->expath;
    return true;
}

// Transport open, with the reset-and-reopen rounds of a USB device that came
// up below high speed. False: the transport is not open.
bool open_transport(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    for (int round = 0;; round++) {
        VZ_LOGN1("[%s]-- open vezor device @ %p\n", static_cast<void *>(dev));
        if (!vezor_ll_dev_open(&p->ll)) {
            VZ_LOGE("[%s]open device failed!\n");
            return false;
        }
        if (p->ll.if_info.type != DEV_IF_USB ||
            p->ll.if_info.info.usb.usb_speed >= k_usb_high_speed)
            return true;
        if (round == k_max_usb_reset_rounds) {
            VZ_LOGW("[%s]USB still in low speed mode after %d resets, go on\n", round);
            return true;
        }
        p->open = 1;
        VZ_LOGW("[%s]USB in low speed mode, reset usb\n");
        bool reset = vezor_dev_reset(dev, DEV_RST_USB);
        p->open = 0;
        vezor_ll_dev_close(&p->ll);
        if (!reset)
            return false;
        // The reset gives the device a new address on the same port.
        if (p->ll.init_flag)
            p->ll.if_info.info.usb.usb_dev_addr = 0xFF;
    }
}

} // namespace

namespace {

vezor_dev_t *open_record(vezor_dev_t *dev);

} // namespace

vezor_dev_t *vezor_dev_open(vezor_dev_t *dev)
{
    vezor_dev_t *rec = dev ? dev : &g_default_dev;
    // Inside a call or a callback of the device, the open would wait for a
    // close that waits for that call.
    if (vz_dev_mark_of(rec)) {
        VZ_LOGE("[%s]called inside a call on the device: refused\n");
        return nullptr;
    }
    vz_dev_life_hold life(rec, __func__);
    if (!life.held())
        return nullptr;
    if (!dev) {
        if (__atomic_load_n(&g_default_dev.handler, __ATOMIC_ACQUIRE)) {
            VZ_LOGE("[%s]default device may not close properly!\n");
            return nullptr;
        }
        vezor_dev_if_info_t none;
        std::memset(static_cast<void *>(&none), 0, sizeof none);
        none.type = DEV_IF_NONE;
        vz_dev_set_if_info(&g_default_dev, &none, 0);
        std::memset(static_cast<void *>(g_default_dev.vendor), 0, sizeof g_default_dev.vendor);
        std::memset(static_cast<void *>(g_default_dev.product), 0, sizeof g_default_dev.product);
        std::memset(static_cast<void *>(g_default_dev.serial), 0, sizeof g_default_dev.serial);
    }
    if (vz_dev_priv(rec)) {
        VZ_LOGW("[%s]device not close correctly. close it..\n");
        switch (vz_dev_close_for_open(rec)) {
        case vz_close_result::closed:
            break;
        case vz_close_result::kept:
            // Calls still run on the old handle: it cannot be replaced yet.
            VZ_LOGE("[%s]device still in use, cannot reopen\n");
            return nullptr;
        case vz_close_result::closing:
            // From a callback: the close finishes on another thread, maybe
            // only when the request that runs this callback returns.
            VZ_LOGE("[%s]device is closing: refused from a callback, which cannot wait for "
                    "the close to finish\n");
            return nullptr;
        }
    }
    return open_record(rec);
}

namespace {

// Builds a new handle in a record that has none; the caller holds the
// record's lifecycle hold.
vezor_dev_t *open_record(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = new_handle(dev);
    if (!p)
        return nullptr;
    vz_dev_mark opening = {dev, p, vz_dev_mark_kind::opening, nullptr};
    vz_dev_mark_push(&opening);

    bool ll_open = false;
    if (!open_transport(dev, p))
        goto fail;
    ll_open = true;

    vz_dev_set_if_info(dev, &p->ll.if_info, p->ll.init_flag);
    dev->expath = vz_core_path_prefix();
    p->open = 1;

    if (!_vezor_get_info(dev, p)) {
        VZ_LOGW("[%s] cannot get info of device\n");
        goto fail;
    }

    p->drv = vz_core_drv_find(dev);
    if (!p->drv) {
        VZ_LOGE("[%s]cannot find driver for device: product=%s\n", dev->product);
        goto fail;
    }

    start_sync(p);

    p->cap_state = VZ_CAP_UNKNOWN;
    p->stop_req = 1;
    // The driver keeps its device state in its registry row: one device per row.
    if (!vz_drv_claim(p->drv, dev)) {
        if (vz_drv_holder_closing(p->drv))
            VZ_LOGE("[%s]driver %s still serves a device that is closing (a close asked from a "
                    "callback ends when its frame request returns): product=%s\n",
                    p->drv->name, dev->product);
        else
            VZ_LOGE("[%s]driver %s already serves another device: product=%s\n", p->drv->name,
                    dev->product);
        goto fail;
    }
    if (!vz_drv_init(p, dev)) {
        vz_drv_release(p->drv, dev);
        VZ_LOGE("[%s]Driver init failed\n");
        goto fail;
    }
    p->drv_ready = 1;

    p->dev_mode = 0;
    if (vz_drv_calib_load(p) < 0)
        VZ_LOGE("[%s]Load calibration data failed\n");

    vezor_dev_get_uri(dev, p->dev_info.id.uri, VZ_DEV_URI_SIZE);
    {
        uint32_t n = 0;
        vz_drv_calib_freq_list_get(p, p->dev_info.calib.freq_list, &n);
        p->dev_info.calib.n_freq = n < VZ_DEV_FREQ_LIST_MAX ? n : VZ_DEV_FREQ_LIST_MAX;
    }
    {
        vezor_len_param_t lens;
        if (vezor_lens_param_get(dev, &lens, 0))
            p->dev_info.lens = lens;
    }
    // Cut to the field, without a terminator when the name fills it.
    {
        size_t n = std::strlen(p->drv->name);
        std::memcpy(p->dev_info.chip.name, p->drv->name,
                    n < sizeof p->dev_info.chip.name ? n + 1 : sizeof p->dev_info.chip.name);
    }
    vz_dev_publish(dev, p);
    vz_dev_mark_pop(&opening);
    VZ_LOGN1("[%s]-- open vezor device OK\n");
    return dev;

fail:
    vz_dev_mark_pop(&opening);
    vz_dev_teardown(dev, p, ll_open, true);
    return nullptr;
}

// Copies a URI for logging with an eth token masked: in "eth:..." text,
// everything after the second ':' up to the '@' (or the end).
void mask_uri(const char *uri, char *out, size_t size)
{
    std::snprintf(out, size, "%s", uri);
    if (strncasecmp(out, "eth:", 4) != 0)
        return;
    char *t = std::strchr(out + 4, ':');
    if (!t)
        return;
    for (t++; *t && *t != '@'; t++)
        *t = '*';
}

// Reads a decimal number no larger than 'max' at s (digits only, advancing
// s); false for no digit or a larger value. Out-of-range numbers are
// refused, never wrapped.
bool scan_num(const char *&s, uint32_t max, uint32_t *out)
{
    if (*s < '0' || *s > '9')
        return false;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > max)
            return false;
    }
    *out = (uint32_t)v;
    return true;
}

// usb://bus:port[:address]; without an address any address (255) matches.
bool parse_usb(const char *s, vezor_dev_if_info_t &ifi)
{
    uint32_t bus, port, addr = 0xFF;
    if (!scan_num(s, 0xFF, &bus) || *s++ != ':' || !scan_num(s, 0xFF, &port))
        return false;
    if (*s == ':' && s[1] >= '0' && s[1] <= '9') {
        s++;
        if (!scan_num(s, 0xFF, &addr))
            return false;
    }
    ifi.type = DEV_IF_USB;
    ifi.info.usb.usb_bus_num = (uint8_t)bus;
    ifi.info.usb.usb_port_num = (uint8_t)port;
    ifi.info.usb.usb_dev_addr = (uint8_t)addr;
    return true;
}

// eth://cid@address (token from the cid and the access constant) or
// eth://cid:token@address. The address must fit its field with a terminator.
bool parse_eth(const char *s, vezor_dev_if_info_t &ifi)
{
    uint32_t cid, token;
    if (!scan_num(s, UINT32_MAX, &cid))
        return false;
    if (*s == '@') {
        token = cid ^ (uint32_t)(VZ_ETH_ACCESS_KEY);
    } else if (*s != ':' || !scan_num(++s, UINT32_MAX, &token) || *s != '@') {
        return false;
    }
    s++;
    size_t n = 0;
    while (s[n] && s[n] != ' ' && s[n] != '\t' && s[n] != '\n')
        n++;
    if (n == 0 || n >= sizeof ifi.info.eth.addr)
        return false;
    ifi.type = DEV_IF_ETH;
    ifi.info.eth.cid = cid;
    ifi.info.eth.token = token;
    std::memcpy(ifi.info.eth.addr, s, n);
    return true;
}

// A replay file name owned by the record. A name that does not fit is
// refused rather than cut: a cut name would be another file.
bool parse_file(const char *path, vezor_dev_if_info_t &ifi)
{
    size_t n = std::strlen(path);
    if (n == 0 || n >= VZ_DEV_FNAME_SIZE)
        return false;
    ifi.type = DEV_IF_FILE;
    ifi.info.fil.fname = static_cast<char *>(vz_xcalloc(1, VZ_DEV_FNAME_SIZE, __func__, -3));
    std::memcpy(ifi.info.fil.fname, path, n + 1);
    return true;
}

// Fills the record's interface from the URI; false when it does not scan.
bool parse_uri(const char *uri, const char *scheme, vezor_dev_t *dev)
{
    const char *rest = uri + std::strlen(scheme);
    bool sep = std::strncmp(rest, "://", 3) == 0;
    rest += 3;
    if (strcasecmp(scheme, "usb") == 0)
        return sep && parse_usb(rest, dev->if_info);
    if (strcasecmp(scheme, "eth") == 0)
        return sep && parse_eth(rest, dev->if_info);
    if (strcasecmp(scheme, "file") == 0)
        return sep && parse_file(rest, dev->if_info);
    return parse_file(uri, dev->if_info); // no known scheme: a plain path
}

} // namespace

vezor_dev_t *vezor_dev_open_by_uri(const char *uri)
{
    if (!uri)
        return nullptr;
    char shown[320];
    mask_uri(uri, shown, sizeof shown);
    char scheme[9];
    if (std::sscanf(uri, "%8[^:]://", scheme) != 1) {
        VZ_LOGD("[%s]wrong URI: %s\n", shown);
        return nullptr;
    }
    vezor_dev_t *dev = static_cast<vezor_dev_t *>(vz_xcalloc(1, sizeof(vezor_dev_t), __func__, -3));
    dev->init_flag = 1;
    dev->alloc_flag = 1;
    if (!parse_uri(uri, scheme, dev)) {
        VZ_LOGD("[%s]wrong URI: %s\n", shown);
        std::free(dev);
        return nullptr;
    }
    VZ_LOGD("[%s]open URI = %s\n", shown);
    return vezor_dev_open(dev);
}
