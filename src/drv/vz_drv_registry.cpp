// The chip-driver registry: the static rows, the lookup by product code and
// the one-device-per-row bookkeeping.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "core/vz_log.h"
#include "drv/vz_drv.h"

vezor_drv_t vezor_drv_table[VZ_DRV_TABLE_ROWS] = {
    {"TI OP8241 chip driver", "K0", &ti_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "M1", &epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "M2", &epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "M3", &epc_drv_ops, nullptr, nullptr},
    {"SONY chip driver", "Q1", &imx_drv_ops, nullptr, nullptr},
    {"SONY chip driver", "Q2", &imx_drv_ops, nullptr, nullptr},
    {"SONY chip driver", "Q3", &imx_drv_ops, nullptr, nullptr},
    {"SONY IMX570 driver", "Q570V4", &imx_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "M4", &epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "M5", &epc_drv_ops, nullptr, nullptr},
};

namespace {

vezor_drv_t *g_rows = vezor_drv_table;
int g_n_rows = VZ_DRV_TABLE_ROWS;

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

void vz_drv_set_rows_for_test(vezor_drv_t *rows, int n)
{
    if (!rows || n <= 0) {
        rows = vezor_drv_table;
        n = VZ_DRV_TABLE_ROWS;
    }
    g_rows = rows;
    g_n_rows = n;
}

vezor_drv_t *vezor_drv_find(vezor_dev_t *dev)
{
    if (!dev)
        return nullptr;
    // The record's product field need not be terminated when a caller filled it.
    char product[sizeof dev->product + 1];
    std::memcpy(product, dev->product, sizeof dev->product);
    product[sizeof dev->product] = '\0';

    char f0[33], code[33], f2[33];
    if (std::sscanf(product, "%32[^-]-%32[^-]-%32[^-]", f0, code, f2) < 3)
        return nullptr;
    for (int i = 0; i < g_n_rows; i++) {
        vezor_drv_t *row = &g_rows[i];
        if (row->code && std::strcmp(row->code, code) == 0) {
            VZ_LOGN2("[%s] find driver: %s (device=%s [SW=%u,BT=%u,HW=%u])\n", row->name, product,
                     dev->version.ver.sw_ver, dev->version.ver.sw2_ver, dev->version.ver.hw_ver);
            return row;
        }
    }
    return nullptr;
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
