// The chip-driver registry: the static rows and the lookup by product code.
#include <cstdio>
#include <cstring>

#include "base/vz_log.h"
#include "drv/vz_drv_registry.h"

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

// The lookup reads these two rather than the table itself, so the test seam can swap in other rows
// without changing the registry.
vezor_drv_t *g_rows = vezor_drv_table;
int g_n_rows = VZ_DRV_TABLE_ROWS;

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
    // The extra byte guarantees a terminator, so sscanf never reads past the copied field.
    product[sizeof dev->product] = '\0';

    char f0[33], code[33], f2[33];
    // Each field takes at most 32 characters, which fits the 33-byte buffers. For example,
    // "X-K0-Y" yields the code "K0", while "X-K0" has only two fields and returns null.
    if (std::sscanf(product, "%32[^-]-%32[^-]-%32[^-]", f0, code, f2) < 3)
        return nullptr;
    for (int i = 0; i < g_n_rows; i++) {
        vezor_drv_t *row = &g_rows[i];
        // A row with a null code is skipped. Codes must match exactly, so "Q570" would not select
        // the "Q570V4" row. When two rows share a code, the earlier row wins.
        if (row->code && std::strcmp(row->code, code) == 0) {
            VZ_LOGN2("[%s] find driver: %s (device=%s [SW=%u,BT=%u,HW=%u])\n", row->name, product,
                     dev->version.ver.sw_ver, dev->version.ver.sw2_ver, dev->version.ver.hw_ver);
            return row;
        }
    }
    return nullptr;
}
