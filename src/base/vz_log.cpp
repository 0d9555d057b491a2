/*
 * Logging contexts live here. Init opens an optional append-mode file, sets default thresholds,
 * allocates the lock record and marks the context ready last. Every printing call ends in
 * vz_log_vfprintf, which drops lines below both sinks' thresholds before it builds a time, thread
 * and tag prefix. It writes the console under stdio's stream lock and the file under the context
 * mutex. Size rotation is checked after each file write and done by reopen_locked, which
 * vz_log_reload also uses; fields read without the mutex go through atomic loads and stores.
 */
#include "base/vz_log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/vz_util.h"

// Per-context state behind the public pointer, allocated zeroed by vz_log_init, so rotation starts
// off with no backup name.
struct vz_log_lock {
    pthread_mutex_t mutex;
    uint8_t rotate_on;
    uint64_t limit;
    uint64_t retry_at; // after a failed rename: rotate again only past this size
    // Owned copy of the backup file name; while it is null no rotation happens.
    char *backup;
    // Tested once at init; colour codes are written only when it is set.
    uint8_t is_tty;
};

namespace {

vz_log_ctx_t g_default_ctx;

// Colour prefix per level value 0 to 7; the entry at 7 is empty, and levels from 8 up get the same
// code as entry 6 through colour_of.
const char *const k_colour[8] = {
    "\033[36;1m", "\033[37m", "\033[37;1m", "\033[30;1m",
    "\033[35;1m", "\033[33;1m", "\033[31;1m", "",
};
const char k_reset[] = "\033[0m";

// Fields that logging threads read without the mutex while configuration or
// rotation may change them: plain loads and stores made atomic.
template <typename T> T ld(const T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <typename T> void st(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// Every public call passes its context through here, so a null pointer always means g_default_ctx.
vz_log_ctx_t *resolve(vz_log_ctx_t *ctx) { return ctx ? ctx : &g_default_ctx; }

// The file passed its limit and, after a failed rename, grew by another limit
// since: retrying on every later line would rename once per line.
bool past_limit(const vz_log_lock_t *lk, off_t pos)
{
    // Rotation needs to be switched on, a backup name and a valid position; ftello gives -1 on
    // error.
    if (!lk->rotate_on || !lk->backup || pos < 0)
        return false;
    uint64_t p = static_cast<uint64_t>(pos);
    // Example: with limit 1000, a rename that failed at 1200 set retry_at to 2200, so the next try
    // waits until the file passes 2200 bytes.
    return p > lk->limit && p > lk->retry_at;
}

const char *colour_of(uint32_t level) { return level < 8 ? k_colour[level] : "\033[31;1m"; }

char *dup_str(const char *s)
{
    size_t n = std::strlen(s) + 1;
    char *d = static_cast<char *>(std::malloc(n));
    if (d)
        std::memcpy(d, s, n);
    return d;
}

// Frees all the context owns and zeroes it, which also clears inited. mutex_live is false when the
// mutex was never initialised, since destroying such a mutex is undefined.
void release(vz_log_ctx_t *ctx, bool mutex_live)
{
    FILE *fp = static_cast<FILE *>(ctx->fp);
    if (fp)
        std::fclose(fp);
    std::free(ctx->fpath);
    if (ctx->lk) {
        std::free(ctx->lk->backup);
        if (mutex_live)
            pthread_mutex_destroy(&ctx->lk->mutex);
        std::free(ctx->lk);
    }
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
}

// Close, rotate when the file passed the limit, and reopen. Caller holds the
// mutex. 'only_if_over' is the logging path: a second thread that saw the
// limit passed finds the new file small and leaves it alone, so no line
// written since the rotation is lost.
void reopen_locked(vz_log_ctx_t *ctx, bool truncate, bool only_if_over)
{
    FILE *fp = static_cast<FILE *>(ctx->fp);
    if (!fp)
        return;
    vz_log_lock_t *lk = ctx->lk;
    // The position is read before fclose, and it decides both whether to rotate and the retry
    // mark.
    off_t pos = ftello(fp);
    bool over = past_limit(lk, pos);
    if (only_if_over && !over)
        return;
    std::fclose(fp);
    const char *mode = truncate ? "wb" : "ab";
    if (over) {
        // rename replaces an older backup in one step: removing it first
        // would lose it whenever the rename then fails.
        int r = std::rename(ctx->fpath, lk->backup);
        if (r != 0) {
            std::fprintf(stdout, "rename log to %s failed: r=%d\n", lk->backup, r);
            mode = "ab"; // keep the log: appending beats erasing it
            lk->retry_at = static_cast<uint64_t>(pos) + lk->limit;
        } else {
            lk->retry_at = 0;
        }
    }
    // "wb" truncates when asked; after a successful rename the name no longer exists, so either
    // mode starts an empty file.
    fp = std::fopen(ctx->fpath, mode);
    // On failure fp becomes null, and later lines skip the file sink.
    if (!fp)
        std::fprintf(stderr, "cannot reopen file %s for write\n", ctx->fpath);
    // Stored atomically because vz_log_vfprintf and vz_log_cfg read fp without the mutex.
    st(ctx->fp, static_cast<void *>(fp));
}

} // namespace

vz_log_ctx_t *vz_log_default(void) { return &g_default_ctx; }

vz_log_ctx_t *vz_log_init(vz_log_ctx_t *ctx, const char *fname, const char *tag)
{
    ctx = resolve(ctx);
    if (ld(ctx->inited))
        vz_log_uninit(ctx); // a second init must not leak the first one's file
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    // Thresholds are minimum levels: a line goes to a sink when its level is at least the sink's
    // value.
    ctx->level[0] = LOG_LEVEL_WARN;
    ctx->level[1] = LOG_LEVEL_DEBUG;
    ctx->level[2] = LOG_LEVEL_NONE;

    if (fname) {
        FILE *fp = std::fopen(fname, "ab");
        if (!fp) {
            std::fprintf(stderr, "cannot open file %s for write\n", fname);
            release(ctx, false);
            return nullptr;
        }
        ctx->fp = fp;
        ctx->fpath = dup_str(fname);
        if (!ctx->fpath) {
            std::fprintf(stderr, "malloc failed\n");
            std::exit(-3);
        }
    } else {
        ctx->level[1] = LOG_LEVEL_NONE;
    }

    // A tag longer than 31 characters is cut, and a null tag becomes "NONE".
    std::snprintf(ctx->tag, sizeof ctx->tag, "%s", tag ? tag : "NONE");

    ctx->lk = static_cast<vz_log_lock_t *>(std::calloc(1, sizeof(vz_log_lock_t)));
    if (!ctx->lk) {
        std::fprintf(stderr, "malloc failed\n");
        std::exit(-3);
    }
    ctx->lk->is_tty = isatty(STDOUT_FILENO) ? 1 : 0;
    if (pthread_mutex_init(&ctx->lk->mutex, nullptr) != 0) {
        std::fprintf(stderr, "mutex create failed\n");
        // Passing false here because the mutex was never created.
        release(ctx, false);
        return nullptr;
    }
    // Set last, so a logging thread that sees it finds the file, tag and lock already in place.
    st(ctx->inited, static_cast<uint8_t>(1));
    return ctx;
}

int vz_log_uninit(vz_log_ctx_t *ctx)
{
    ctx = resolve(ctx);
    // Cleared before release, so vz_log_vfprintf calls that start after this return at once.
    st(ctx->inited, static_cast<uint8_t>(0));
    release(ctx, ctx->lk != nullptr);
    return 0;
}

int vz_log_cfg(vz_log_ctx_t *ctx, uint32_t sink, uint32_t level, uint8_t flush)
{
    ctx = resolve(ctx);
    if (sink > 2)
        return 0;
    // The flush flag is stored even when sink 1 has no file; in that case the threshold is kept
    // and 0 is returned.
    st(ctx->flush[sink], flush);
    if (sink == 1 && !ld(ctx->fp))
        return 0;
    st(ctx->level[sink], level);
    return 1;
}

void vz_log_rotate_enable(vz_log_ctx_t *ctx, const char *backup_name, uint64_t limit)
{
    ctx = resolve(ctx);
    if (!ld(ctx->inited) || !ctx->lk)
        return;
    // Copied outside the mutex; a null copy leaves rotation on but idle, since past_limit needs a
    // backup name.
    char *copy = backup_name ? dup_str(backup_name) : nullptr;
    // Under the mutex: a logging thread may be reading the old name.
    pthread_mutex_lock(&ctx->lk->mutex);
    std::free(ctx->lk->backup);
    ctx->lk->backup = copy;
    ctx->lk->limit = limit;
    // A new limit drops the mark left by an earlier failed rename.
    ctx->lk->retry_at = 0;
    ctx->lk->rotate_on = 1;
    pthread_mutex_unlock(&ctx->lk->mutex);
}

void vz_log_rotate_disable(vz_log_ctx_t *ctx)
{
    ctx = resolve(ctx);
    if (!ld(ctx->inited) || !ctx->lk)
        return;
    pthread_mutex_lock(&ctx->lk->mutex);
    ctx->lk->rotate_on = 0;
    pthread_mutex_unlock(&ctx->lk->mutex);
}

void vz_log_reload(vz_log_ctx_t *ctx, int truncate)
{
    ctx = resolve(ctx);
    if (!ld(ctx->fp) || !ctx->lk)
        return;
    pthread_mutex_lock(&ctx->lk->mutex);
    // With only_if_over false the file is reopened even below the limit, and truncated when asked.
    reopen_locked(ctx, truncate != 0, false);
    pthread_mutex_unlock(&ctx->lk->mutex);
}

void vz_log_vfprintf(vz_log_ctx_t *ctx, int level, int raw, const char *tag, const char *fmt,
                     va_list ap)
{
    ctx = resolve(ctx);
    if (!ld(ctx->inited))
        return;
    const uint32_t lv = static_cast<uint32_t>(level);
    // The cheap gate: a line no sink takes reads no clock and formats nothing.
    const bool to_file = ld(ctx->fp) && lv >= ld(ctx->level[1]);
    const bool to_con = lv >= ld(ctx->level[0]);
    if (!to_file && !to_con)
        return;
    if (!fmt)
        fmt = "";

    char prefix[128];
    prefix[0] = '\0';
    if (!raw) {
        unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tmv;
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tmv);
        // The prefix takes the form YYYYMMDD hh:mm:ss.mmm[thread id][tag] in local time; a raw
        // line gets none.
        std::snprintf(prefix, sizeof prefix, "%04u%02u%02u %02u:%02u:%02u.%03u[%u][%s]",
                      static_cast<unsigned>(tmv.tm_year + 1900), static_cast<unsigned>(tmv.tm_mon + 1),
                      static_cast<unsigned>(tmv.tm_mday), static_cast<unsigned>(tmv.tm_hour),
                      static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec),
                      static_cast<unsigned>(tv.tv_usec / 1000), tid, tag ? tag : ctx->tag);
    }

    if (to_con) {
        va_list aq;
        // Each sink gets its own copy of ap, because one vfprintf uses a va_list up.
        va_copy(aq, ap);
        // stdio's own stream lock keeps one line whole; no context mutex.
        flockfile(stdout);
        // On a terminal the line is wrapped in the level's colour and a reset.
        if (ctx->lk && ctx->lk->is_tty) {
            std::fprintf(stdout, "%s%s", colour_of(lv), prefix);
            std::vfprintf(stdout, fmt, aq);
            std::fputs(k_reset, stdout);
        } else {
            std::fputs(prefix, stdout);
            std::vfprintf(stdout, fmt, aq);
        }
        if (ld(ctx->flush[0]))
            std::fflush(stdout);
        funlockfile(stdout);
        va_end(aq);
    }

    if (to_file && ctx->lk) {
        bool rotate = false;
        pthread_mutex_lock(&ctx->lk->mutex);
        FILE *fp = static_cast<FILE *>(ctx->fp);
        if (fp) {
            va_list aq;
            va_copy(aq, ap);
            std::fputs(prefix, fp);
            std::vfprintf(fp, fmt, aq);
            va_end(aq);
            if (ld(ctx->flush[1]))
                std::fflush(fp);
            // Checked after the write, so the line that crossed the limit ends up in the backup.
            if (ctx->lk->rotate_on && ctx->lk->backup)
                rotate = past_limit(ctx->lk, ftello(fp));
        }
        if (rotate)
            reopen_locked(ctx, true, true);
        pthread_mutex_unlock(&ctx->lk->mutex);
    }
}

void vz_log_fprintf(vz_log_ctx_t *ctx, int level, int raw, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vz_log_vfprintf(ctx, level, raw, tag, fmt, ap);
    va_end(ap);
}

void vz_log(vz_log_ctx_t *ctx, int level, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vz_log_vfprintf(ctx, level, 0, tag, fmt, ap);
    va_end(ap);
}

void vz_log_raw(vz_log_ctx_t *ctx, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vz_log_vfprintf(ctx, level, 1, nullptr, fmt, ap);
    va_end(ap);
}

void vz_log_hex(vz_log_ctx_t *ctx, int level, const void *data, int len, int with_prefix)
{
    if (!data || len < 1)
        return;
    const uint8_t *b = static_cast<const uint8_t *>(data);
    // One line per 16 bytes: the offset, the hex bytes, then the printable ASCII with '.' for
    // other bytes. A short last row is padded with blanks so its text column lines up; 20 bytes
    // give rows at 0000 and 0010, the second holding 4 bytes.
    for (int off = 0; off < len; off += 16) {
        char row[96];
        int n = std::snprintf(row, sizeof row, "%04X: ", static_cast<unsigned>(off));
        int cnt = len - off < 16 ? len - off : 16;
        for (int i = 0; i < 16; i++) {
            if (i < cnt)
                n += std::snprintf(row + n, sizeof row - n, "%02X ", b[off + i]);
            else
                n += std::snprintf(row + n, sizeof row - n, "   ");
        }
        n += std::snprintf(row + n, sizeof row - n, "   ");
        for (int i = 0; i < 16; i++) {
            uint8_t c = i < cnt ? b[off + i] : ' ';
            row[n++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
        }
        row[n++] = '\n';
        row[n] = '\0';
        // With with_prefix 0 the row is logged raw, with no time or tag.
        vz_log_fprintf(ctx, level, !with_prefix, nullptr, "%s", row);
    }
}

void vz_log_memstr(vz_log_ctx_t *ctx, int level, const void *data, uint32_t len, uint32_t text_size,
                   int with_prefix)
{
    if (!data || len == 0 || text_size == 0)
        return;
    char *text = static_cast<char *>(std::malloc(text_size));
    if (!text)
        return;
    const size_t cap = text_size - 1; // characters that fit before the terminator
    size_t n = 0;
    text[0] = '\0';
    if (cap > 0) {
        int w = std::snprintf(text, text_size, "%p \"", data);
        // snprintf returns the length it wanted; clamping to cap keeps n at the characters really
        // written.
        n = w < 0 ? 0 : (static_cast<size_t>(w) > cap ? cap : static_cast<size_t>(w));
    }
    const uint8_t *b = static_cast<const uint8_t *>(data);
    uint32_t i = 0;
    while (i < len && n < cap && std::isprint(b[i]))
        text[n++] = static_cast<char>(b[i++]);
    text[n] = '\0';
    // After stopping at a non-printable byte, the marker with the full length is added only if it
    // fits whole; "ab" then a zero byte with len 3 gives the pointer followed by "ab..."(len=3).
    // When cap runs out on printable bytes, neither the marker nor a closing quote is added.
    if (i < len && !std::isprint(b[i])) {
        char tail[32];
        int w = std::snprintf(tail, sizeof tail, "...\"(len=%u)", len);
        if (w > 0 && n + static_cast<size_t>(w) <= cap) {
            std::memcpy(text + n, tail, static_cast<size_t>(w) + 1);
        }
    } else if (i == len && n + 1 <= cap) {
        text[n++] = '"';
        text[n] = '\0';
    }
    vz_log_fprintf(ctx, level, !with_prefix, nullptr, "%s", text);
    std::free(text);
}
