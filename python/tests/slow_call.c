/*
 * Test support, preloaded into a child interpreter (LD_PRELOAD): makes one
 * library call slower, as a real camera's USB round trip would, so that a
 * window between two threads that is otherwise narrow is hit at will.
 *
 *   VZT_SLOW_LIB   the library the module loads (.libs_vezor/libvezor.so
 *                  beside _vezor): the real call is looked up there, since
 *                  the module loads it privately, out of RTLD_NEXT's reach
 *   VZT_SLOW_CALL  "NAME WHEN MS": the call (vezor_cap_stop,
 *                  vezor_dev_get_info or vezor_cap_get_frames), "before"
 *                  or "after" the real one,
 *                  and the milliseconds slept there
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vezor.h"

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static void *g_lib;
static char g_name[64];
static int g_after;
static long g_ms;

static void setup(void)
{
    const char *lib = getenv("VZT_SLOW_LIB"), *call = getenv("VZT_SLOW_CALL");
    char when[16] = "";
    g_lib = lib ? dlopen(lib, RTLD_NOW | RTLD_LOCAL) : NULL;
    if (!g_lib || !call || sscanf(call, "%63s %15s %ld", g_name, when, &g_ms) != 3) {
        fprintf(stderr, "slow_call: set VZT_SLOW_LIB and VZT_SLOW_CALL (%s)\n", dlerror());
        abort();
    }
    g_after = !strcmp(when, "after");
}

/* The real function 'name'. */
static void *real(const char *name)
{
    pthread_once(&g_once, setup);
    void *f = dlsym(g_lib, name);
    if (!f) {
        fprintf(stderr, "slow_call: %s not found\n", name);
        abort();
    }
    return f;
}

/* Sleeps when 'name' is the slowed call and 'after' is its side. */
static void pause_at(const char *name, int after)
{
    if (strcmp(name, g_name) || after != g_after)
        return;
    struct timespec t = {g_ms / 1000, (g_ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0)
        ;
}

bool vezor_cap_stop(vezor_dev_t *dev)
{
    bool (*f)(vezor_dev_t *) = (bool (*)(vezor_dev_t *))real(__func__);
    pause_at(__func__, 0);
    bool r = f(dev);
    pause_at(__func__, 1);
    return r;
}

vezor_dev_info_t *vezor_dev_get_info(vezor_dev_t *dev, vezor_dev_info_t *info)
{
    vezor_dev_info_t *(*f)(vezor_dev_t *, vezor_dev_info_t *) =
        (vezor_dev_info_t * (*)(vezor_dev_t *, vezor_dev_info_t *)) real(__func__);
    pause_at(__func__, 0);
    vezor_dev_info_t *r = f(dev, info);
    pause_at(__func__, 1);
    return r;
}

int vezor_cap_get_frames(vezor_dev_t *dev, uint32_t cnt, uint8_t *buf, uint32_t size,
                         vezor_frame_t *frame)
{
    int (*f)(vezor_dev_t *, uint32_t, uint8_t *, uint32_t, vezor_frame_t *) =
        (int (*)(vezor_dev_t *, uint32_t, uint8_t *, uint32_t, vezor_frame_t *))real(__func__);
    pause_at(__func__, 0);
    int r = f(dev, cnt, buf, size, frame);
    pause_at(__func__, 1);
    return r;
}
