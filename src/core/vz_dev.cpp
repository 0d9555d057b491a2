// Device close, listing, calls in progress, URI, information, reset and the
// accessors the chip drivers use.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/vz_log.h"
#include "base/vz_util.h"
#include "core/vz_priv.h"
#include "vz_cap_rec.h"
#include "vz_dev_close.h"
#include "vz_dev_priv.h"
#include "vz_drv_call.h"

namespace {

uint32_t g_close_wait_steps = 200;
uint32_t g_close_wait_step_ms = 100;

pthread_rwlock_t *lock_of(vezor_dev_t *dev) { return static_cast<pthread_rwlock_t *>(dev->lock); }

uint8_t api_count(vezor_dev_t *dev)
{
    pthread_rwlock_rdlock(lock_of(dev));
    uint8_t n = dev->api_flag;
    pthread_rwlock_unlock(lock_of(dev));
    return n;
}

// Stops capture, bars new calls and waits for running ones to leave. False
// when calls are still inside after the wait: nothing may be freed then.
bool quiesce(vezor_dev_t *dev, vezor_dev_priv_t *p)
{
    if (p->cap_state != VZ_CAP_STOPPED && !vezor_cap_stop(dev))
        VZ_LOGE("[%s]stop capture failed!\n");
    if (!dev->lock)
        return true;
    pthread_rwlock_wrlock(lock_of(dev));
    p->open = 0;
    p->closing = 1;
    pthread_rwlock_unlock(lock_of(dev));
    for (uint32_t i = 0; i < g_close_wait_steps && api_count(dev) != 0; i++)
        usleep(g_close_wait_step_ms * 1000);
    if (api_count(dev) != 0) {
        VZ_LOGW("[%s] api wait timeout\n");
        return false;
    }
    return true;
}

void close_dev(vezor_dev_t *dev, bool free_record)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p)
        return;
    if (!quiesce(dev, p)) {
        VZ_LOGW("[%s]%u calls still in progress: device kept for a later close\n",
                (unsigned)api_count(dev));
        return;
    }
    vz_dev_teardown(dev, true, free_record);
}

} // namespace

void vz_dev_set_close_wait_for_test(uint32_t steps, uint32_t step_ms)
{
    g_close_wait_steps = steps;
    g_close_wait_step_ms = step_ms;
}

bool vz_dev_api_enter(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p || !dev->lock)
        return false;
    pthread_rwlock_wrlock(lock_of(dev));
    bool ok = !p->closing && dev->api_flag < UINT8_MAX;
    if (ok)
        dev->api_flag++;
    pthread_rwlock_unlock(lock_of(dev));
    return ok;
}

void vz_dev_api_leave(vezor_dev_t *dev)
{
    pthread_rwlock_wrlock(lock_of(dev));
    if (dev->api_flag > 0)
        dev->api_flag--;
    pthread_rwlock_unlock(lock_of(dev));
}

void vz_dev_teardown(vezor_dev_t *dev, bool ll_open, bool free_record)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (p) {
        p->open = 0;
        if (ll_open)
            vezor_ll_dev_close(&p->ll);
        if (p->sync_ready) {
            pthread_cond_destroy(&p->rdy_cond);
            pthread_mutex_destroy(&p->rdy_mutex);
            pthread_mutex_destroy(&p->cap_mutex);
        }
        if (p->drv_ready) {
            vz_drv_uninit(p->drv);
            vz_drv_release(p->drv, dev);
        }
        // Drivers build the map into the handle; the handle owns it.
        vz_calib_len_uninit_map(&p->len_map);
        pthread_rwlock_destroy(&p->len_map_lock);
        if (p->stream)
            vz_stream_destroy(p->stream);
        vz_cap_cfg_release(p);
        if (p->sync_ready) {
            pthread_mutex_lock(&p->rec_mutex);
            if (p->rec_writer)
                vz_rec_writer_close(p);
            pthread_mutex_unlock(&p->rec_mutex);
            pthread_mutex_destroy(&p->rec_mutex);
        }
        std::free(p->dev_info.id.uri);
        std::free(p->dev_info.calib.freq_list);
        delete p;
        dev->handler = nullptr;
    }
    if (dev->lock) {
        pthread_rwlock_destroy(lock_of(dev));
        std::free(dev->lock);
        dev->lock = nullptr;
    }
    // Only a name the library allocated (vezor_dev_open_by_uri) is freed: a
    // caller's record may point at its own string, and a record that stays
    // (a reopen) still needs its name.
    if (free_record && dev->alloc_flag && dev->if_info.type == DEV_IF_FILE) {
        std::free(dev->if_info.info.fil.fname);
        dev->if_info.info.fil.fname = nullptr;
    }
    if (free_record && dev->alloc_flag)
        std::free(dev);
}

void vz_dev_close_keep_record(vezor_dev_t *dev) { close_dev(dev, false); }

void vezor_dev_close(vezor_dev_t *dev)
{
    VZ_LOGN1("[%s]close vezor device @ %p\n", static_cast<void *>(dev));
    close_dev(dev, true);
}

int vezor_dev_list(vezor_dev_t *list, int room)
{
    if (!list || room < 1) {
        VZ_LOGE("[%s]  wrong params: dev_list=%p, dev_list_num=%d \n", static_cast<void *>(list),
                room);
        return 0;
    }
    std::memset(static_cast<void *>(list), 0, sizeof(vezor_dev_t) * (size_t)room);
    vezor_ll_dev_t *ll = static_cast<vezor_ll_dev_t *>(std::calloc((size_t)room, sizeof *ll));
    if (!ll)
        return 0;
    int n = vezor_ll_dev_list(ll, room);
    for (int i = 0; i < n; i++) {
        list[i].if_info = ll[i].if_info;
        list[i].init_flag = ll[i].init_flag;
    }
    std::free(ll);
    return n;
}

vezor_dev_t *vezor_dev_open_by_fd(int)
{
    VZ_LOGE("[%s]vezor_dev_open_by_fd currently only support in android!\n");
    return nullptr;
}

char *vezor_dev_get_uri(vezor_dev_t *dev, char *buf, int size)
{
    if (!dev || !buf || size < 1)
        return nullptr;
    if (!dev->init_flag) {
        VZ_LOGE("[%s]get uri failed : device not inited\n");
        return nullptr;
    }
    const vezor_dev_if_info_t &ifi = dev->if_info;
    switch (ifi.type) {
    case DEV_IF_USB:
        std::snprintf(buf, (size_t)size, "usb://%03u:%03u:%03u", ifi.info.usb.usb_bus_num,
                      ifi.info.usb.usb_port_num, ifi.info.usb.usb_dev_addr);
        break;
    case DEV_IF_ETH:
        std::snprintf(buf, (size_t)size, "eth://%u:%u@%.*s", ifi.info.eth.cid, ifi.info.eth.token,
                      (int)sizeof ifi.info.eth.addr, (const char *)ifi.info.eth.addr);
        break;
    case DEV_IF_FILE:
        std::snprintf(buf, (size_t)size, "file://%s",
                      ifi.info.fil.fname ? ifi.info.fil.fname : "");
        break;
    default:
        VZ_LOGE("[%s]unknown device type: %u\n", (unsigned)ifi.type);
        return nullptr;
    }
    return buf;
}

vezor_dev_info_t *vezor_dev_get_info(vezor_dev_t *dev, vezor_dev_info_t *info)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p || !info)
        return nullptr;
    vz_dev_api_scope in(dev); // close must not free the record being copied
    if (!in.entered())
        return nullptr;
    *info = p->dev_info;
    return info;
}

bool vezor_dev_reset(vezor_dev_t *dev, vezor_dev_rst_e target)
{
    VZ_LOGD("[%s]rest device (target=%d)\n", (int)target);
    vezor_dev_priv_t *p = vz_dev_priv_open(dev);
    if (!p) {
        VZ_LOGE("[%s] Device handler Is NULL!\r\n");
        return false;
    }
    if ((unsigned)target > DEV_RST_MCU) {
        VZ_LOGE("[%s]wrong reset target: %d\n", (int)target);
        return false;
    }
    vz_dev_api_scope in(dev);
    if (!in.entered())
        return false;
    return vezor_ll_dev_reset(&p->ll, (uint8_t)target);
}

char *vz_priv_get_param_absolute_name(vezor_dev_t *dev, char *buf, int size)
{
    vezor_dev_priv_t *p = vz_dev_priv_open(dev);
    if (!p || !buf || size < 2)
        return nullptr;
    std::snprintf(buf, (size_t)size - 1, "%svezor_param_%u.bin", dev->expath ? dev->expath : "",
                  p->param_id);
    buf[size - 1] = '\0';
    return buf;
}

uint32_t vz_priv_get_fps(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p ? p->fps.load() : 0;
}

uint32_t vz_priv_get_param_id(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p ? p->param_id : 0;
}

uint32_t vz_priv_get_fmt(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p ? p->frame_fmt.load() : 0;
}

vz_calib_len_map_t *vz_priv_get_len_calib_handle(vezor_dev_t *dev)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    return p ? &p->len_map : nullptr;
}

int vz_priv_len_map_set(vezor_dev_t *dev, const vz_calib_len_param_t *param)
{
    vezor_dev_priv_t *p = vz_dev_priv(dev);
    if (!p)
        return -22;
    // Built outside the lock: readers wait only for the swap.
    vz_calib_len_map_t map;
    std::memset(&map, 0, sizeof map);
    const int rc = param ? vz_calib_len_init_map(&map, param) : 0;
    pthread_rwlock_wrlock(&p->len_map_lock);
    std::swap(p->len_map, map);
    pthread_rwlock_unlock(&p->len_map_lock);
    vz_calib_len_uninit_map(&map); // the old one: no reader holds it now
    return rc;
}
