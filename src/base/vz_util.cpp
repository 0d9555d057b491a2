#include "base/vz_util.h"

#include <cstdlib>

#include "base/vz_log.h"

void vz_fatal_exit(const char *func, const char *what, int status)
{
    vz_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]%s failed, exit(%d)\n", func ? func : "?",
           what ? what : "allocation", status);
    std::exit(status);
}

void *vz_xmalloc(size_t n, const char *func, int status)
{
    void *p = std::malloc(n ? n : 1);
    if (!p)
        vz_fatal_exit(func, "malloc", status);
    return p;
}

void *vz_xcalloc(size_t count, size_t size, const char *func, int status)
{
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        vz_fatal_exit(func, "calloc", status);
    return p;
}
