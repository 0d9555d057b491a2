#include "base/vztele.h"

#include <cstdlib>

#include "base/vz_log.h"

namespace {
// The backend handle. Nothing in this library attaches a backend, so it
// stays null and every hook below takes its no-backend branch.
void *g_backend = nullptr;
} // namespace

void vztele_init(void) {}

void vztele_uninit(void)
{
    if (g_backend) {
        std::free(g_backend);
        g_backend = nullptr;
    }
}

bool vztele_is_enabled(void) { return g_backend != nullptr; }

void *vztele_register(vztele_param_t *table, int count)
{
    (void)table;
    if (!g_backend)
        return nullptr;
    // A backend would register the table here and return its handle.
    void *handle = table;
    VZ_LOGD("[%s]register %d params @ %p\n", count, handle);
    return handle;
}

void vztele_unregister(void *handle)
{
    if (!g_backend)
        return;
    VZ_LOGD("[%s]unregister params @ %p\n", handle);
}

void vztele_sync(void *handle, int local2tele)
{
    if (!g_backend)
        return;
    VZ_LOGT("[%s]sync params @ %p: local2tele=%d\n", handle, local2tele);
}
