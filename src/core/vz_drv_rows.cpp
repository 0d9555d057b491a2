// The registry rows as the core uses them: the lookup handed at start-up and
// the one-device-per-row bookkeeping around a driver's init and uninit.
#include <pthread.h>

#include <atomic>

#include "core/vz_drv.h"
#include "vz_dev_priv.h"

namespace {

std::atomic<vz_drv_find_f> g_find{nullptr};

// Busy rows and the device each serves. A row's own dev field cannot tell:
// the driver writes it, and it keeps its old value after uninit.
constexpr int k_max_claims = 16;
struct claim {
    vezor_drv_t *row;
    vezor_dev_t *dev;
};
claim g_claims[k_max_claims];
pthread_mutex_t g_claims_mutex = PTHREAD_MUTEX_INITIALIZER;

} // namespace

void vz_core_set_drv_find(vz_drv_find_f find) { g_find.store(find); }

vezor_drv_t *vz_core_drv_find(vezor_dev_t *dev)
{
    vz_drv_find_f find = g_find.load();
    return find ? find(dev) : nullptr;
}

bool vz_drv_claim(vezor_drv_t *drv, vezor_dev_t *dev)
{
    if (!drv || !dev)
        return false;
    bool ok = false;
    pthread_mutex_lock(&g_claims_mutex);
    int free_slot = -1;
    bool busy = false;
    for (int i = 0; i < k_max_claims; i++) {
        if (g_claims[i].row == drv)
            busy = g_claims[i].dev != dev;
        if (g_claims[i].row == drv && g_claims[i].dev == dev)
            ok = true; // already ours
        if (!g_claims[i].row && free_slot < 0)
            free_slot = i;
    }
    if (!ok && !busy && free_slot >= 0) {
        g_claims[free_slot].row = drv;
        g_claims[free_slot].dev = dev;
        ok = true;
    }
    pthread_mutex_unlock(&g_claims_mutex);
    return ok;
}

void vz_drv_release(vezor_drv_t *drv, vezor_dev_t *dev)
{
    pthread_mutex_lock(&g_claims_mutex);
    for (int i = 0; i < k_max_claims; i++) {
        if (g_claims[i].row == drv && g_claims[i].dev == dev) {
            g_claims[i].row = nullptr;
            g_claims[i].dev = nullptr;
        }
    }
    pthread_mutex_unlock(&g_claims_mutex);
}

bool vz_drv_holder_closing(vezor_drv_t *drv)
{
    // The holder's handle stays in its record until after its teardown has
    // released the row: while the claim is there, so are they.
    bool closing = false;
    pthread_mutex_lock(&g_claims_mutex);
    for (int i = 0; i < k_max_claims; i++) {
        if (g_claims[i].row != drv || !g_claims[i].dev)
            continue;
        const vezor_dev_priv_t *p = static_cast<const vezor_dev_priv_t *>(
            __atomic_load_n(&g_claims[i].dev->handler, __ATOMIC_ACQUIRE));
        closing = p && p->closing.load();
    }
    pthread_mutex_unlock(&g_claims_mutex);
    return closing;
}
