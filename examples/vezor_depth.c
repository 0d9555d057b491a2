/*
 * vezor_depth: capture from a camera or a recording, decode calibrated
 * distances, colour-map them and build a point cloud, as an application
 * does with libvezor.
 *
 *   vezor_depth SOURCE [-o DIR] [-n FRAMES] [--expect MM --within MM]
 *
 * SOURCE is a recording ("file://PATH" or a plain path) or a camera
 * ("usb://BUS:PORT[:ADDRESS]"). It writes DIR/depth.ppm (the last frame's
 * distances in colour), DIR/cloud.ply (its point cloud, coloured the same)
 * and DIR/vezor.log (the library's log), and prints the mean and spread of
 * the distances in the centre of the image (the middle quarter in each
 * direction). With --expect, the mean must lie within the given millimetres
 * of the expected distance.
 *
 * Exit status: 0 done; 1 the centre mean is off; 2 a bad argument or a
 * source that cannot be opened; 3 capture or decoding failed.
 *
 * Calibration files of a recording are extracted into the current folder,
 * where the library looks for them: run it from a folder you can write.
 */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vezor.h"

#define RAW_ROOM (4u << 20) /* a raw frame of any camera of the family fits */

struct stats {
    double sum, sum2;
    unsigned long n, invalid;
};

static void centre_add(struct stats *s, const uint16_t *mm, uint32_t w, uint32_t h)
{
    for (uint32_t y = 3 * h / 8; y < 5 * h / 8; y++)
        for (uint32_t x = 3 * w / 8; x < 5 * w / 8; x++) {
            const uint16_t d = mm[(size_t)y * w + x];
            if (d == 0) { /* invalid pixels are 0 */
                s->invalid++;
                continue;
            }
            s->sum += d;
            s->sum2 += (double)d * d;
            s->n++;
        }
}

static int write_ppm(const char *path, const uint8_t *rgb, uint32_t w, uint32_t h)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return 0;
    int ok = fprintf(f, "P6\n%u %u\n255\n", w, h) > 0 &&
             fwrite(rgb, 3, (size_t)w * h, f) == (size_t)w * h;
    return fclose(f) == 0 && ok;
}

/* Colour image and point cloud of one decoded frame, over the range of its
 * valid distances. */
static int save_images(vezor_dev_t *dev, const char *dir, const uint16_t *mm, uint32_t w,
                       uint32_t h)
{
    const size_t n = (size_t)w * h;
    uint16_t lo = UINT16_MAX, hi = 0;
    for (size_t i = 0; i < n; i++)
        if (mm[i]) {
            lo = mm[i] < lo ? mm[i] : lo;
            hi = mm[i] > hi ? mm[i] : hi;
        }
    /* The colour map paints values at or below its minimum black, as no
     * distance: start it just below the nearest one. */
    if (lo > 0 && lo != UINT16_MAX)
        lo--;
    if (hi <= lo)
        hi = lo + 1;
    uint8_t *rgb = malloc(3 * n);
    float *metres = malloc(n * sizeof *metres);
    float *cloud = malloc(4 * n * sizeof *cloud);
    char path[4096];
    int ok = rgb && metres && cloud;
    if (ok) {
        vezor_cmap_palette_set(VEZOR_CMAP_JET);
        ok = vezor_cmap_dist_u16_to_RGB(rgb, (int)(3 * n), mm, (int)n, VEZOR_CMAP_OUTFMT_RGB, lo,
                                        hi, NULL) == (int)n;
        snprintf(path, sizeof path, "%s/depth.ppm", dir);
        if (ok && !(ok = write_ppm(path, rgb, w, h)))
            fprintf(stderr, "vezor_depth: cannot write %s: %s\n", path, strerror(errno));
        else if (ok)
            printf("colour image: %s (%ux%u, %u..%u mm)\n", path, w, h, lo, hi);
    }
    if (ok) {
        for (size_t i = 0; i < n; i++)
            metres[i] = mm[i] * 0.001f;
        /* x, y, z in metres and each point's colour, with the camera's lens. */
        if (vezor_frame_get_pcl_xyzd(dev, cloud, (int)(4 * n), metres, (int)n, (int)w, (int)h,
                                     true, lo * 0.001f, hi * 0.001f, NULL) != (int)n) {
            fprintf(stderr, "vezor_depth: no point cloud: the camera has no lens for %ux%u\n",
                    w, h);
            ok = 0;
        }
    }
    if (ok) {
        snprintf(path, sizeof path, "%s/cloud.ply", dir);
        const int fd = vezor_file_open(path, "wb");
        ok = fd >= 0 && vezor_frame_save_ply(fd, cloud, (int)(4 * n), VEZOR_PCL_FORMAT_XYZD, true);
        if (fd >= 0)
            vezor_file_close(fd);
        if (ok)
            printf("point cloud:  %s (%zu points)\n", path, n);
        else
            fprintf(stderr, "vezor_depth: cannot write %s\n", path);
    }
    free(rgb);
    free(metres);
    free(cloud);
    return ok;
}

static int usage(const char *why)
{
    fprintf(stderr, "vezor_depth: %s\n"
                    "usage: vezor_depth SOURCE [-o DIR] [-n FRAMES] [--expect MM --within MM]\n"
                    "  SOURCE: file://PATH, a plain path, or usb://BUS:PORT[:ADDRESS]\n", why);
    return 2;
}

/* The source as a URI, after checking what can be checked before the
 * library sees it; 0 with one line on stderr when it is unusable. */
static int source_uri(const char *src, char *uri, size_t room, int *is_file)
{
    const char *path = src;
    *is_file = 1;
    if (strncmp(src, "usb://", 6) == 0) {
        *is_file = 0;
        return snprintf(uri, room, "%s", src) < (int)room;
    }
    if (strncmp(src, "file://", 7) == 0)
        path = src + 7;
    else if (strstr(src, "://")) {
        fprintf(stderr, "vezor_depth: %s: only file:// recordings and usb:// cameras are supported\n", src);
        return 0;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "vezor_depth: %s: no such recording\n", path);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "vezor_depth: %s: not a recording file\n", path);
        return 0;
    }
    if (snprintf(uri, room, "file://%s", path) >= (int)room) {
        fprintf(stderr, "vezor_depth: %s: path too long\n", path);
        return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    const char *src = NULL, *dir = ".";
    long max_frames = 30;
    double expect = -1, within = -1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
        char *end = NULL;
        if (strcmp(a, "-o") == 0 && v) {
            dir = v;
            i++;
        } else if (strcmp(a, "-n") == 0 && v) {
            max_frames = strtol(v, &end, 10);
            if (end == v || *end || max_frames < 1 || max_frames > 100000)
                return usage("-n takes a frame count from 1 to 100000");
            i++;
        } else if ((strcmp(a, "--expect") == 0 || strcmp(a, "--within") == 0) && v) {
            const double x = strtod(v, &end);
            if (end == v || *end || !(x >= 0 && x < 100000))
                return usage("--expect and --within take millimetres");
            *(a[2] == 'e' ? &expect : &within) = x;
            i++;
        } else if (a[0] == '-' || src) {
            return usage("unexpected argument");
        } else {
            src = a;
        }
    }
    if (!src)
        return usage("no source given");
    if ((expect < 0) != (within < 0))
        return usage("--expect and --within go together");

    char uri[4096], log[4096];
    int is_file;
    if (!source_uri(src, uri, sizeof uri, &is_file))
        return 2;
    snprintf(log, sizeof log, "%s/vezor.log", dir);
    if (access(dir, W_OK) != 0) {
        fprintf(stderr, "vezor_depth: %s: not a folder this program can write\n", dir);
        return 2;
    }

    /* The library logs into the file only; this program says what matters. */
    vezor_init(log);
    vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);
    vezor_dev_t *dev = vezor_dev_open_by_uri(uri);
    if (!dev) {
        if (is_file)
            fprintf(stderr, "vezor_depth: %s: not a recording this SDK can replay (details in %s)\n",
                    uri + 7, log);
        else
            fprintf(stderr, "vezor_depth: %s: no camera there (details in %s)\n", uri, log);
        vezor_uninit();
        return 2;
    }
    printf("opened %s: %.32s\n", uri, dev->product);

    /* Per-pixel calibration: some drivers switch it on themselves. */
    vezor_filter_args_u args;
    memset(&args, 0, sizeof args);
    const int pix = vezor_filter_enable(dev, VEZOR_FILTER_ID_PIXEL_CALIB, &args, 0);

    vezor_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.cache_frames_cnt = 4;
    uint8_t *raw = malloc(RAW_ROOM);
    uint16_t *mm = NULL;
    uint32_t w = 0, h = 0;
    struct stats centre = {0, 0, 0, 0};
    long frames = 0;
    int rc = 0;
    const int tty = isatty(STDERR_FILENO);
    if (!raw || !vezor_cap_config_set(dev, &cfg) || !vezor_cap_start(dev)) {
        fprintf(stderr, "vezor_depth: capture does not start (details in %s)\n", log);
        rc = 3;
    }
    while (rc == 0 && frames < max_frames) {
        vezor_frame_t fr;
        const int got = vezor_cap_get_frames(dev, 1, raw, RAW_ROOM, &fr);
        if (got == VEZOR_ERR_CAP_EOF)
            break; /* the end of a recording */
        if (got <= 0) {
            fprintf(stderr, "vezor_depth: no frame: %s (details in %s)\n",
                    got == 0 ? "time-out" : vezor_error_name(got), log);
            rc = 3;
            break;
        }
        const vezor_frame_info_t *fi = &fr.frame_info;
        if (fi->width != w || fi->height != h || !mm) {
            w = fi->width;
            h = fi->height;
            free(mm);
            mm = w && h && (uint64_t)w * h <= RAW_ROOM ? malloc((size_t)w * h * 2) : NULL;
        }
        if (!mm || vezor_frame_get_dist_u16(dev, mm, (int)(w * h), raw, (int)fi->frame_size, fi) !=
                       (int)(w * h)) {
            fprintf(stderr, "\nvezor_depth: frame %u (%ux%u, format %u) does not decode (details in %s)\n",
                    fi->frame_idx, fi->width, fi->height, fi->frame_format, log);
            rc = 3;
            break;
        }
        centre_add(&centre, mm, w, h);
        frames++;
        if (tty)
            fprintf(stderr, "\rdecoding frame %ld ...", frames);
    }
    if (tty)
        fprintf(stderr, "\r%*s\r", 40, "");
    vezor_cap_stop(dev);
    if (rc == 0 && frames == 0) {
        fprintf(stderr, "vezor_depth: the source gave no frame\n");
        rc = 3;
    }
    if (rc == 0) {
        printf("frames: %ld of %ux%u, per-pixel calibration %s\n", frames, w, h,
               pix == 0 ? "on" : "not available");
        if (!save_images(dev, dir, mm, w, h))
            rc = 3;
    }
    if (rc == 0) {
        const double mean = centre.n ? centre.sum / centre.n : 0;
        const double spread = centre.n ? sqrt(fmax(0, centre.sum2 / centre.n - mean * mean)) : 0;
        printf("centre: mean %.1f mm, spread %.1f mm over %lu pixels (%lu invalid)\n", mean, spread,
               centre.n, centre.invalid);
        if (expect >= 0) {
            const int in = centre.n && fabs(mean - expect) <= within;
            printf("known distance %.1f mm: decoded mean off by %+.1f mm, budget %.1f mm: %s\n",
                   expect, mean - expect, within, in ? "ok" : "OUTSIDE");
            rc = in ? 0 : 1;
        }
    }
    free(raw);
    free(mm);
    vezor_dev_close(dev);
    vezor_uninit();
    return rc;
}
