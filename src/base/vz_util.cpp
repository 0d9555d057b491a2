/*
 * Allocation wrappers that log and exit the process on failure, and a helper that creates a fresh
 * file beside a target under a unique name.
 */
#include "base/vz_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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
    // A zero size becomes 1, so a null result always means failure.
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

int vz_create_beside(const char *target, const char *tag, char *tmp, size_t room)
{
    // Atomic, so concurrent callers never draw the same sequence number.
    static std::atomic<unsigned> seq{0};
    if (!target || !tag || !tmp || room == 0) {
        errno = EINVAL;
        return -1;
    }
    // A name left by another run, or taken meanwhile, is passed over.
    for (int tries = 0; tries < 100; tries++) {
        // For example, target "a.bin", tag "tmp", pid 42 and seq 0 give "a.bin.tmp.42.0".
        const int n = std::snprintf(tmp, room, "%s.%s.%d.%u", target, tag, (int)getpid(), seq++);
        // A truncated name is refused rather than opened.
        if (n < 0 || (size_t)n >= room) {
            tmp[0] = '\0';
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL fails on an existing name; only EEXIST moves on to the next number.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}
