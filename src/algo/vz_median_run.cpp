// Running median for odd windows of any size: the window's samples sit in
// a sorted doubly linked list with a pointer to the median node; the window
// walks the image in a serpentine path, replacing k samples per step.
#include <cstdlib>

#include "algo/vz_median.h"
#include "base/vz_util.h"

namespace {

typedef vz_median2d_node_t node_t;

// The grid is padded by the radius on every side, so window coordinates from -r to w-1+r and from
// -r to h-1+r all map to cells.
inline node_t **slot(vz_median2d_ctx_t *ctx, int x, int y)
{
    const size_t gw = (size_t)ctx->w + 2 * (size_t)ctx->radius;
    return &ctx->node_grid[(size_t)(x + ctx->radius) + (size_t)(y + ctx->radius) * gw];
}

inline uint32_t sample(const vz_median2d_ctx_t *ctx, int x, int y)
{
    // Coordinates outside the image read the nearest edge pixel.
    x = x < 0 ? 0 : (x > ctx->w - 1 ? ctx->w - 1 : x);
    y = y < 0 ? 0 : (y > ctx->h - 1 ? ctx->h - 1 : y);
    return ctx->src[(size_t)y * (size_t)ctx->w + (size_t)x];
}

inline void rebalance(vz_median2d_ctx_t *ctx)
{
    // balance counts insertions above the median minus those below since the median last moved. At
    // ±2 the median steps one node, keeping it the middle of the odd-sized list.
    if (ctx->balance >= 2) {
        ctx->median = ctx->median->next;
        ctx->balance = 0;
    } else if (ctx->balance <= -2) {
        ctx->median = ctx->median->prev;
        ctx->balance = 0;
    }
}

// Links n in front of p; p null means at the end. The head's prev is the last node.
inline void link_before(vz_median2d_ctx_t *ctx, node_t *n, node_t *p)
{
    // Appending uses head->prev to reach the last node without a walk.
    if (!p) {
        node_t *last = ctx->head->prev;
        last->next = n;
        n->prev = last;
        n->next = nullptr;
        ctx->head->prev = n;
        return;
    }
    n->next = p;
    n->prev = p->prev;
    // Inserting before the head makes n the new head. n then carries the old head's prev, which is
    // the last node.
    if (p == ctx->head)
        ctx->head = n;
    else
        p->prev->next = n;
    p->prev = n;
}

void _median2d_u16_add_val(vz_median2d_ctx_t *ctx, int x, int y, node_t *n)
{
    // Only the initial fill passes null. move hands in the node it just removed.
    if (!n)
        n = (node_t *)vz_xcalloc(1, sizeof(node_t), "_median2d_u16_add_val", -3);
    const uint32_t v = sample(ctx, x, y);
    n->value = v;
    n->x = x;
    n->y = y;
    *slot(ctx, x, y) = n;
    ctx->count++;
    if (!ctx->head) {
        // A single node is its own last node, so its prev points at itself.
        n->prev = n;
        n->next = nullptr;
        ctx->head = ctx->median = n;
        ctx->balance = 0;
        return;
    }
    node_t *p;
    if (v >= ctx->median->value) {
        // After the run of equal values, so a removal finds it searching forward.
        ctx->balance++;
        p = ctx->median->next;
        while (p && p->value <= v)
            p = p->next;
    } else {
        ctx->balance--;
        // Values below the median are searched from the head.
        p = ctx->head;
        while (p->value <= v) // stops at the median at the latest
            p = p->next;
    }
    link_before(ctx, n, p);
    rebalance(ctx);
}

node_t *_median2d_u16_del_val(vz_median2d_ctx_t *ctx, int x, int y)
{
    node_t **s = slot(ctx, x, y);
    node_t *n = *s;
    if (!n)
        return nullptr;
    *s = nullptr;
    node_t *med = ctx->median;
    // Removing the median node moves the pointer to a neighbour and counts the change like a
    // removal from the other side. Removing the only node leaves median null.
    if (n == med) {
        if (n->next) {
            ctx->median = n->next;
            ctx->balance--;
        } else if (n != ctx->head) {
            ctx->median = n->prev;
            ctx->balance++;
        } else {
            ctx->median = nullptr;
        }
    } else if (n->value > med->value) {
        ctx->balance--;
    } else if (n->value == med->value) {
        // For a value equal to the median, the run of equals after the median is scanned to learn
        // which side n sits on, matching where add placed it.
        bool after = false;
        for (node_t *p = med->next; p && p->value == med->value; p = p->next) {
            if (p == n) {
                after = true;
                break;
            }
        }
        ctx->balance += after ? -1 : 1;
    } else {
        ctx->balance++;
    }

    // Removing the head or the last node must also keep head->prev pointing at the last node.
    if (n == ctx->head) {
        ctx->head = n->next;
        if (ctx->head)
            ctx->head->prev = n->prev;
    } else if (!n->next) {
        ctx->head->prev = n->prev;
        n->prev->next = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
    }
    n->prev = n->next = nullptr;
    ctx->count--;
    if (ctx->median)
        rebalance(ctx);
    return n;
}

inline void move(vz_median2d_ctx_t *ctx, int from_x, int from_y, int to_x, int to_y)
{
    // Reuses the removed node for the incoming sample instead of allocating a new one.
    _median2d_u16_add_val(ctx, to_x, to_y, _median2d_u16_del_val(ctx, from_x, from_y));
}

} // namespace

void vz_median2d_u16_run(uint16_t *dst, const uint16_t *src, int w, int h, int ksize)
{
    vz_median2d_ctx_t *ctx =
        (vz_median2d_ctx_t *)vz_xcalloc(1, sizeof(vz_median2d_ctx_t), "vz_median2d_u16", -3);
    const int r = ksize / 2;
    ctx->src = src;
    ctx->w = w;
    ctx->h = h;
    ctx->ksize = ksize;
    ctx->radius = r;
    const size_t gw = (size_t)w + 2 * (size_t)r, gh = (size_t)h + 2 * (size_t)r;
    ctx->node_grid = (node_t **)vz_xcalloc(gw * gh, sizeof(node_t *), "vz_median2d_u16", -3);

    // The first window is centred on (0, 0) and holds (2r+1)² samples with clamped coordinates.
    for (int j = -r; j <= r; j++)
        for (int i = -r; i <= r; i++)
            _median2d_u16_add_val(ctx, i, j, nullptr);

    const size_t W = (size_t)w;
    for (int y = 0; y < h; y++) {
        uint16_t *d = dst + (size_t)y * W;
        if (y > 0) {
            // Steps down at the column where the previous row ended: w-1 after an even row, 0
            // after an odd one. Example: r = 1, y = 1 gives xc = w-1, and row -1 of columns w-2..w
            // is replaced by row 2.
            const int xc = ((y - 1) & 1) ? 0 : w - 1;
            for (int c = xc - r; c <= xc + r; c++)
                move(ctx, c, y - r - 1, c, y + r);
            d[xc] = (uint16_t)ctx->median->value;
        } else {
            d[0] = (uint16_t)ctx->median->value;
        }
        if ((y & 1) == 0) {
            // Even rows walk left to right. Each step drops column x-r-1 and takes in column x+r
            // for all 2r+1 rows of the window.
            for (int x = 1; x < w; x++) {
                for (int yy = y - r; yy <= y + r; yy++)
                    move(ctx, x - r - 1, yy, x + r, yy);
                d[x] = (uint16_t)ctx->median->value;
            }
        } else {
            // Odd rows walk right to left, mirroring the even rows.
            for (int x = w - 2; x >= 0; x--) {
                for (int yy = y - r; yy <= y + r; yy++)
                    move(ctx, x + r + 1, yy, x - r, yy);
                d[x] = (uint16_t)ctx->median->value;
            }
        }
    }

    // Every node sits in the list, so following next frees them all.
    for (node_t *p = ctx->head; p;) {
        node_t *next = p->next;
        std::free(p);
        p = next;
    }
    std::free(ctx->node_grid);
    std::free(ctx);
}
