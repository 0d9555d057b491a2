// Writes a replay recording for the Python tests: make_replay PATH N SIZE FPS
// [PRODUCT] gives N frames of SIZE bytes at FPS frames per second (see
// replay_rec.h), of the product PRODUCT when given: a product of another
// chip driver opens beside the default one.
#include <cstdio>
#include <cstdlib>

#include "replay_rec.h"

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s PATH N SIZE FPS [PRODUCT]\n", argv[0]);
        return 2;
    }
    unsigned long n = std::strtoul(argv[2], nullptr, 10);
    unsigned long size = std::strtoul(argv[3], nullptr, 10);
    unsigned long fps = std::strtoul(argv[4], nullptr, 10);
    if (n == 0 || n > 10000 || size < 16 || size > (1u << 22) || fps == 0 || fps > 1000) {
        std::fprintf(stderr, "make_replay: out of range\n");
        return 2;
    }
    vzt::ReplayRec rec = vzt::replay_basic((uint32_t)n, (uint32_t)size, (uint32_t)fps);
    if (argc == 6)
        rec.device[0] = vzt::prop_str("VZ_PRODUCT", argv[5]);
    return vzt::write_replay(argv[1], rec) ? 0 : 1;
}
