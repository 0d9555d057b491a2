/*
 * vezor_depth: capture from a camera or a recording, decode calibrated
 * distances, colour-map them and build a point cloud, as an application
 * does with libvezor.
 *
 *   vezor_depth SOURCE [-o DIR] [-n FRAMES] [--expect MM --within MM]
 *               [--centre-plane DEPTH,WITHIN,RMS] [--top-plane DEPTH,WITHIN,RMS]
 *
 * SOURCE is a recording ("file://PATH" or a plain path) or a camera
 * ("usb://BUS:PORT[:ADDRESS]"). It writes DIR/depth.ppm (the last frame's
 * distances in colour), DIR/cloud.ply (its point cloud, coloured the same)
 * and DIR/vezor.log (the library's log), creating DIR when it does not
 * exist. It prints the mean and spread of the distances in the centre of
 * the image (the middle quarter in each direction) over all frames, and a
 * plane fitted to the last frame's point cloud over the centre and over the
 * top band (the top eighth of the rows): the depth of the plane at the
 * middle of its points, the RMS distance of the points from it, and how far
 * its normal is tilted from the optical axis.
 *
 * With --expect, the centre's mean distance must lie within --within
 * millimetres of MM. Distances are measured along each pixel's ray, so a
 * flat surface facing the camera gives distances that grow away from the
 * axis: MM is the mean of the centre pixels' own distances, not the
 * surface's depth. With --centre-plane or --top-plane, that window's plane
 * must lie within WITHIN millimetres of the depth DEPTH, and its points
 * must lie within RMS millimetres RMS of it.
 *
 * Exit status: 0 done; 1 a checked value is off; 2 a bad argument, an
 * output folder that cannot be created or a source that cannot be opened;
 * 3 capture or decoding failed.
 *
 * The library's calibration folder is DIR: a recording's embedded
 * calibration file (vezor_param_<id>.bin) is extracted there, and a
 * camera's is looked for and fetched there, so nothing lands in the folder
 * the program started from.
 */
#include <errno.h>
#include <limits.h>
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

/* A window of the image: columns x0..x1 - 1, rows y0..y1 - 1. */
struct window {
    uint32_t x0, x1, y0, y1;
};

/* A plane fitted to points: through their centroid, normal to the
 * direction in which they spread least. */
struct plane {
    unsigned long n;   /* points */
    double depth;      /* z of the plane at the centroid, mm */
    double rms;        /* RMS distance of the points from the plane, mm */
    double tilt;       /* angle between its normal and the optical axis, degrees */
};

/* Eigenvalues (val) and eigenvectors (columns of vec) of the symmetric 3x3
 * matrix a, by cyclic Jacobi rotations; a is destroyed. */
static void eigen3(double a[3][3], double val[3], double vec[3][3])
{
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            vec[i][j] = i == j;
    for (int sweep = 0; sweep < 50; sweep++) {
        const double off = fabs(a[0][1]) + fabs(a[0][2]) + fabs(a[1][2]);
        if (off <= 1e-15 * (fabs(a[0][0]) + fabs(a[1][1]) + fabs(a[2][2])))
            break;
        for (int p = 0; p < 2; p++)
            for (int q = p + 1; q < 3; q++) {
                if (a[p][q] == 0)
                    continue;
                const double th = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                const double t = (th >= 0 ? 1 : -1) / (fabs(th) + sqrt(th * th + 1));
                const double c = 1 / sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; k++) { /* a = a J, vec = vec J */
                    const double akp = a[k][p], akq = a[k][q];
                    const double vkp = vec[k][p], vkq = vec[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                    vec[k][p] = c * vkp - s * vkq;
                    vec[k][q] = s * vkp + c * vkq;
                }
                for (int k = 0; k < 3; k++) { /* a = J^T a */
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
            }
    }
    for (int i = 0; i < 3; i++)
        val[i] = a[i][i];
}

/* Point i of the cloud (x, y, z in metres, 4 floats a point) in mm. */
static void point_mm(const float *cloud, size_t i, double p[3])
{
    for (int k = 0; k < 3; k++)
        p[k] = cloud[4 * i + k] * 1000.0;
}

/* The plane of the valid points (distance not 0) of a window of the cloud. */
static struct plane plane_fit(const float *cloud, const uint16_t *mm, uint32_t w,
                              struct window win)
{
    struct plane pl = {0, 0, 0, 0};
    double c[3] = {0, 0, 0}, m[3][3] = {{0}}, p[3];
    for (uint32_t y = win.y0; y < win.y1; y++)
        for (uint32_t x = win.x0; x < win.x1; x++)
            if (mm[(size_t)y * w + x]) {
                point_mm(cloud, (size_t)y * w + x, p);
                for (int k = 0; k < 3; k++)
                    c[k] += p[k];
                pl.n++;
            }
    if (pl.n < 3)
        return pl;
    for (int k = 0; k < 3; k++)
        c[k] /= pl.n;
    for (uint32_t y = win.y0; y < win.y1; y++)
        for (uint32_t x = win.x0; x < win.x1; x++)
            if (mm[(size_t)y * w + x]) {
                point_mm(cloud, (size_t)y * w + x, p);
                for (int j = 0; j < 3; j++)
                    for (int k = 0; k < 3; k++)
                        m[j][k] += (p[j] - c[j]) * (p[k] - c[k]) / pl.n;
            }
    double val[3], vec[3][3];
    eigen3(m, val, vec);
    int least = 0;
    for (int k = 1; k < 3; k++)
        least = val[k] < val[least] ? k : least;
    pl.depth = c[2];
    pl.rms = sqrt(fmax(0, val[least]));
    pl.tilt = acos(fmin(1, fabs(vec[2][least]))) * (180 / 3.14159265358979323846);
    return pl;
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
 * valid distances; the point cloud (the caller frees it), or NULL when
 * something failed. */
static float *save_images(vezor_dev_t *dev, const char *dir, const uint16_t *mm, uint32_t w,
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
    if (!ok) {
        free(cloud);
        cloud = NULL;
    }
    return cloud;
}

static int usage(const char *why)
{
    fprintf(stderr, "vezor_depth: %s\n"
                    "usage: vezor_depth SOURCE [-o DIR] [-n FRAMES] [--expect MM --within MM]\n"
                    "                   [--centre-plane DEPTH,WITHIN,RMS] [--top-plane DEPTH,WITHIN,RMS]\n"
                    "  SOURCE: file://PATH, a plain path, or usb://BUS:PORT[:ADDRESS]\n", why);
    return 2;
}

/* What a plane must give: depth, and the largest error of the depth and
 * the largest RMS distance from the plane (mm); depth < 0 when unchecked. */
struct plane_check {
    double depth, within, rms;
};

/* "DEPTH,WITHIN,RMS" in millimetres; 0 when it is not that. */
static int parse_plane_check(const char *v, struct plane_check *pc)
{
    double x[3];
    const char *at = v;
    char *end = NULL;
    for (int k = 0; k < 3; k++) {
        if (k) {
            if (*end != ',')
                return 0;
            at = end + 1;
        }
        x[k] = strtod(at, &end);
        if (end == at || !(x[k] >= 0 && x[k] < 100000))
            return 0;
    }
    if (*end)
        return 0;
    pc->depth = x[0];
    pc->within = x[1];
    pc->rms = x[2];
    return 1;
}

/* Prints a window's plane and, when asked, checks it; 0 when it is off. */
static int report_plane(const char *name, struct plane pl, struct plane_check pc)
{
    if (pl.n < 3) {
        printf("%s plane: too few valid points (%lu)\n", name, pl.n);
        return pc.depth < 0;
    }
    printf("%s plane: depth %.1f mm, points %.1f mm RMS off it, tilted %.2f deg (%lu points)\n",
           name, pl.depth, pl.rms, pl.tilt, pl.n);
    if (pc.depth < 0)
        return 1;
    const int in = fabs(pl.depth - pc.depth) <= pc.within && pl.rms <= pc.rms;
    printf("  known depth %.1f mm: plane off by %+.1f mm, budget %.1f mm; RMS budget %.1f mm: %s\n",
           pc.depth, pl.depth - pc.depth, pc.within, pc.rms, in ? "ok" : "OUTSIDE");
    return in;
}

/* The output folder, created with any missing parents as "mkdir -p" does,
 * and its absolute path in 'full' (PATH_MAX); 0 with one line on stderr when
 * it cannot be created or written. */
static int output_folder(const char *dir, char *full)
{
    char path[4096];
    struct stat st;
    if (!*dir || snprintf(path, sizeof path, "%s", dir) >= (int)sizeof path - 16) {
        fprintf(stderr, "vezor_depth: \"%s\": not a folder name this program can use\n", dir);
        return 0;
    }
    for (char *p = path + 1;; p++) {
        if (*p != '/' && *p)
            continue;
        const char was = *p;
        *p = 0;
        if (stat(path, &st) != 0 && mkdir(path, 0777) != 0 && errno != EEXIST) {
            fprintf(stderr, "vezor_depth: %s: cannot create this folder: %s\n", path,
                    strerror(errno));
            return 0;
        }
        *p = was;
        if (!was)
            break;
    }
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || access(dir, W_OK | X_OK) != 0) {
        fprintf(stderr, "vezor_depth: %s: not a folder this program can write\n", dir);
        return 0;
    }
    if (!realpath(dir, full)) {
        fprintf(stderr, "vezor_depth: %s: cannot resolve this folder: %s\n", dir, strerror(errno));
        return 0;
    }
    /* The library keeps 255 characters of its calibration folder, the
     * trailing slash included. */
    if (strlen(full) + 1 > 255) {
        fprintf(stderr, "vezor_depth: %s: path too long for the calibration folder (at most 254 bytes)\n",
                full);
        return 0;
    }
    return 1;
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
    const char *src = NULL, *dir_arg = ".";
    long max_frames = 30;
    double expect = -1, within = -1;
    struct plane_check centre_pc = {-1, 0, 0}, top_pc = {-1, 0, 0};
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
        char *end = NULL;
        if (strcmp(a, "-o") == 0 && v) {
            dir_arg = v;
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
        } else if ((strcmp(a, "--centre-plane") == 0 || strcmp(a, "--top-plane") == 0) && v) {
            if (!parse_plane_check(v, a[2] == 'c' ? &centre_pc : &top_pc))
                return usage("--centre-plane and --top-plane take DEPTH,WITHIN,RMS in millimetres");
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

    char uri[4096], dir[PATH_MAX], log[PATH_MAX + 16], prefix[PATH_MAX + 2];
    int is_file;
    if (!source_uri(src, uri, sizeof uri, &is_file))
        return 2;
    if (!output_folder(dir_arg, dir))
        return 2;
    /* Messages name the log by its full path: it is found wherever the
     * program was started from. */
    snprintf(log, sizeof log, "%s/vezor.log", dir);
    snprintf(prefix, sizeof prefix, "%s/", dir);

    /* The library logs into the file only; this program says what matters. */
    vezor_init(log);
    vezor_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_DEBUG, LOG_LEVEL_NONE);
    vezor_path_set(prefix);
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
    float *cloud = NULL;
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
        if (!(cloud = save_images(dev, dir, mm, w, h)))
            rc = 3;
    }
    if (rc == 0) {
        const double mean = centre.n ? centre.sum / centre.n : 0;
        const double spread = centre.n ? sqrt(fmax(0, centre.sum2 / centre.n - mean * mean)) : 0;
        printf("centre: mean %.1f mm, spread %.1f mm over %lu pixels (%lu invalid)\n", mean, spread,
               centre.n, centre.invalid);
        if (expect >= 0) {
            const int in = centre.n && fabs(mean - expect) <= within;
            printf("  known mean distance %.1f mm: decoded mean off by %+.1f mm, budget %.1f mm: %s\n",
                   expect, mean - expect, within, in ? "ok" : "OUTSIDE");
            rc = in ? 0 : 1;
        }
        /* The planes of the last frame's point cloud. */
        const struct window centre_win = {3 * w / 8, 5 * w / 8, 3 * h / 8, 5 * h / 8};
        const struct window top_win = {0, w, 0, h / 8};
        if (!report_plane("centre", plane_fit(cloud, mm, w, centre_win), centre_pc))
            rc = 1;
        if (!report_plane("top", plane_fit(cloud, mm, w, top_win), top_pc))
            rc = 1;
    }
    free(cloud);
    free(raw);
    free(mm);
    vezor_dev_close(dev);
    vezor_uninit();
    return rc;
}
