// Transport dispatch: picks the table of a device (or tries each table in
// turn for listing and opening) and passes the call on. Empty slots are
// never called; they give the same result as a missing device.
#include "ll/vz_ll.h"

#include "base/vz_log.h"

namespace {

// Listing and opening try these tables in this order, so the USB transport gets the first chance
// at a device and the file transport gets the second.
const vezor_ll_ops_t *const k_production[] = {&usb_ll_ops, &file_ll_ops};
constexpr int k_n_production = sizeof k_production / sizeof k_production[0];

// The live table set starts as a copy of the production list. Only vz_ll_set_tables_for_test
// replaces it, and every dispatch loop reads it up to g_n_tables.
const vezor_ll_ops_t *g_tables[VZ_LL_MAX_TABLES] = {&usb_ll_ops, &file_ll_ops};
int g_n_tables = k_n_production;

} // namespace

// A null list or a count of zero or less restores the production tables. A count above
// VZ_LL_MAX_TABLES is cut to that limit. Slots past n keep their old pointers, but no loop reads
// past g_n_tables.
void vz_ll_set_tables_for_test(const vezor_ll_ops_t *const *tables, int n)
{
    if (!tables || n <= 0) {
        tables = k_production;
        n = k_n_production;
    }
    if (n > VZ_LL_MAX_TABLES)
        n = VZ_LL_MAX_TABLES;
    for (int i = 0; i < n; i++)
        g_tables[i] = tables[i];
    g_n_tables = n;
}

bool vezor_ll_init(void)
{
    // A table without init counts as a failure. The first failure stops the loop, and the tables
    // already initialised before it are not uninitialised here.
    for (int i = 0; i < g_n_tables; i++) {
        if (!g_tables[i]->init || !g_tables[i]->init()) {
            VZ_LOGE("[%s]ll_init failed: ll[%d]\n", i);
            return false;
        }
    }
    return true;
}

void vezor_ll_uninit(void)
{
    for (int i = 0; i < g_n_tables; i++)
        if (g_tables[i]->uninit)
            g_tables[i]->uninit();
}

void vezor_ll_set_debug(int level)
{
    for (int i = 0; i < g_n_tables; i++)
        if (g_tables[i]->set_debug)
            g_tables[i]->set_debug(level);
}

// Each table writes right after the entries of the ones before it and is given only the room that
// is left. For example, with room 10, USB fills 3 and the file table reports 12: total becomes 3 +
// min(12, 7) = 10 and the loop ends. Zero or negative counts add nothing.
int vezor_ll_dev_list(vezor_ll_dev_t *entries, int room)
{
    if (!entries || room <= 0)
        return 0;
    int total = 0;
    for (int i = 0; i < g_n_tables && total < room; i++) {
        if (!g_tables[i]->dev_list)
            continue;
        int n = g_tables[i]->dev_list(entries + total, room - total);
        // A transport's count never makes us read past what it could fill.
        if (n > 0)
            total += n < room - total ? n : room - total;
    }
    return total;
}

// A record whose ops are already set is opened only through that table, with no fallback.
// Otherwise the first table whose dev_open accepts it wins, and its table is stored unless the
// transport already set ops itself.
bool vezor_ll_dev_open(vezor_ll_dev_t *ll)
{
    if (!ll)
        return false;
    if (ll->ops)
        return ll->ops->dev_open ? ll->ops->dev_open(ll) : false;
    for (int i = 0; i < g_n_tables; i++) {
        if (g_tables[i]->dev_open && g_tables[i]->dev_open(ll)) {
            if (!ll->ops)
                ll->ops = g_tables[i];
            return true;
        }
    }
    return false;
}

// This follows the same rules as vezor_ll_dev_open: a preset table is used alone, otherwise the
// tables are tried in order and the first that accepts is recorded.
bool vezor_ll_dev_open_by_fd(vezor_ll_dev_t *ll, int fd)
{
    if (!ll)
        return false;
    if (ll->ops)
        return ll->ops->dev_open_by_fd ? ll->ops->dev_open_by_fd(ll, fd) : false;
    for (int i = 0; i < g_n_tables; i++) {
        if (g_tables[i]->dev_open_by_fd && g_tables[i]->dev_open_by_fd(ll, fd)) {
            if (!ll->ops)
                ll->ops = g_tables[i];
            return true;
        }
    }
    return false;
}

// The slot of an open device's table, or null when there is none to call.
#define VZ_LL_SLOT(ll, slot) ((ll) && (ll)->ops ? (ll)->ops->slot : nullptr)

void vezor_ll_dev_close(vezor_ll_dev_t *ll)
{
    if (auto f = VZ_LL_SLOT(ll, dev_close))
        f(ll);
}

// Every call below goes only to the open device's own table. A null device, null ops or an empty
// slot gives false here, 0 from tx_data, -1 from cap_seek, and nothing for the void calls.
bool vezor_ll_exe_cmd(vezor_ll_dev_t *ll, uint8_t write_only, uint8_t request, uint16_t value,
                      void *data, uint32_t len, uint32_t timeout_ms)
{
    auto f = VZ_LL_SLOT(ll, exe_cmd);
    return f ? f(ll, write_only, request, value, data, len, timeout_ms) : false;
}

int vezor_ll_tx_data(vezor_ll_dev_t *ll, const void *data, uint32_t len)
{
    auto f = VZ_LL_SLOT(ll, tx_data);
    return f ? f(ll, data, len) : 0;
}

void vezor_ll_cap_abort(vezor_ll_dev_t *ll)
{
    if (auto f = VZ_LL_SLOT(ll, cap_abort))
        f(ll);
}

void vezor_ll_cap_wait(vezor_ll_dev_t *ll)
{
    if (auto f = VZ_LL_SLOT(ll, cap_wait))
        f(ll);
}

bool vezor_ll_cap_start(vezor_ll_dev_t *ll, uint32_t arg, vezor_ll_cap_evt_f cb, void *cb_arg)
{
    auto f = VZ_LL_SLOT(ll, cap_start);
    return f ? f(ll, arg, cb, cb_arg) : false;
}

bool vezor_ll_cap_stop(vezor_ll_dev_t *ll)
{
    auto f = VZ_LL_SLOT(ll, cap_stop);
    return f ? f(ll) : false;
}

int vezor_ll_cap_seek(vezor_ll_dev_t *ll, int idx, int whence)
{
    auto f = VZ_LL_SLOT(ll, cap_seek);
    return f ? f(ll, idx, whence) : -1;
}

bool vezor_ll_dev_reset(vezor_ll_dev_t *ll, uint8_t target)
{
    auto f = VZ_LL_SLOT(ll, dev_reset);
    return f ? f(ll, target) : false;
}

bool vezor_ll_reg_write(vezor_ll_dev_t *ll, uint8_t target, uint32_t base, const uint32_t *vals,
                        uint16_t cnt)
{
    auto f = VZ_LL_SLOT(ll, reg_write);
    return f ? f(ll, target, base, vals, cnt) : false;
}

bool vezor_ll_reg_read(vezor_ll_dev_t *ll, uint8_t target, uint32_t base, uint32_t *vals,
                       uint16_t cnt)
{
    auto f = VZ_LL_SLOT(ll, reg_read);
    return f ? f(ll, target, base, vals, cnt) : false;
}

bool vezor_ll_param_set(vezor_ll_dev_t *ll, const vezor_ll_param_item_t *items, int cnt)
{
    auto f = VZ_LL_SLOT(ll, param_set);
    return f ? f(ll, items, cnt) : false;
}

bool vezor_ll_param_get(vezor_ll_dev_t *ll, vezor_ll_param_item_t *items, int cnt)
{
    auto f = VZ_LL_SLOT(ll, param_get);
    return f ? f(ll, items, cnt) : false;
}
