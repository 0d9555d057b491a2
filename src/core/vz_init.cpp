// Library start-up and teardown, log levels and the path prefix.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "algo/vz_cmap.h"
#include "base/vz_log.h"
#include "base/vztele.h"
#include "core/vz_core_start.h"
#include "ll/vz_ll.h"
#include "vz_dev_priv.h"
#include "vz_init.h"

namespace {

constexpr int k_cmap_entries = 30000;

bool g_started = false;
char g_path[256];
vz_cmap_ctx_t g_cmap;
bool g_cmap_built = false;

// Creates one directory level; an existing one is fine, failures are not
// reported (the files that need it will say so).
void make_dir(const char *path)
{
    struct stat st;
    if (path[0] && stat(path, &st) != 0)
        mkdir(path, 0777);
}

} // namespace

char *vz_core_path_prefix(void) { return g_path; }

vz_cmap_ctx_t *vz_core_cmap(void) { return g_cmap_built ? &g_cmap : nullptr; }

void vz_core_start(const char *log_fname)
{
    if (g_started)
        return;
    g_started = true;
    g_path[0] = '\0';

    char dated[32];
    const char *fname = log_fname;
    if (!fname) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        std::snprintf(dated, sizeof dated, "vezor_%04u%02u%02u.log", (unsigned)(tm.tm_year + 1900),
                      (unsigned)(tm.tm_mon + 1), (unsigned)tm.tm_mday);
        fname = dated;
    } else if (!fname[0]) {
        fname = nullptr;
    }
    // A log file that cannot be opened costs only the file sink: the logger
    // has said so on stderr, the console goes on, and so does start-up.
    if (!vz_log_init(nullptr, fname, "VZ"))
        vz_log_init(nullptr, nullptr, "VZ");
    vz_log_cfg(nullptr, 0, LOG_LEVEL_WARN, 0);
    vz_log_cfg(nullptr, 1, LOG_LEVEL_DEBUG, 1);
    vz_log_raw(nullptr, LOG_LEVEL_INFO, "\n---- %s %s(compile at %s %s) log start -----\n", VZ_NAME,
               VZ_VERSION_STR, __DATE__, __TIME__);

    vezor_ll_init();
    vz_cmap_init(&g_cmap, k_cmap_entries);
    g_cmap_built = true;
    vztele_init();
}

void vezor_uninit(void)
{
    if (!g_started)
        return;
    g_started = false;
    vztele_uninit();
    if (g_cmap_built) {
        g_cmap_built = false;
        vz_cmap_uninit(&g_cmap);
    }
    vezor_ll_uninit();
    vz_log_raw(nullptr, LOG_LEVEL_INFO, "---- VEZOR log END ----\n\n");
    vz_log_uninit(nullptr);
}

void vezor_log_cfg(vezor_log_level_e console, vezor_log_level_e file, vezor_log_level_e transport)
{
    vz_log_cfg(nullptr, 0, (uint32_t)console, 0);
    vz_log_cfg(nullptr, 1, (uint32_t)file, 1);
    vezor_ll_set_debug((int)transport);
}

void vezor_path_set(const char *prefix)
{
    if (!prefix)
        prefix = "";
    std::snprintf(g_path, sizeof g_path, "%s", prefix);
    VZ_LOGD("[%s]PATH_PREIFX: %s\n", g_path);

    // The directory is the prefix less one trailing separator; every level
    // of it is created, separators written back as slashes.
    char dir[sizeof g_path];
    std::memcpy(dir, g_path, sizeof dir);
    size_t n = std::strlen(dir);
    if (n > 0 && (dir[n - 1] == '/' || dir[n - 1] == '\\'))
        dir[--n] = '\0';
    for (size_t i = 0; i < n; i++) {
        if (dir[i] == '/' || dir[i] == '\\') {
            dir[i] = '\0';
            make_dir(dir);
            dir[i] = '/';
        }
    }
    make_dir(dir);
}

const char *vezor_path_get(void) { return g_path; }
