// Writes the sample captures of the main job and the examples into a
// folder: make_sample DIR gives DIR/sample_epc.oni, DIR/sample_imx570.oni
// and DIR/sample.txt, one line per recording with what decoding it must
// give (see sample_capture.h).
#include <cmath>
#include <cstdio>
#include <string>

#include "sample_capture.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    struct {
        const char *file;
        bool (*write)(const std::string &, vzt::SampleTruth *);
    } samples[] = {{"sample_epc.oni", vzt::write_sample_epc},
                   {"sample_imx570.oni", vzt::write_sample_imx570}};
    // Budgets are rounded up, so that the printed ones still hold.
    auto up = [](double mm) { return std::ceil(mm * 100.0) / 100.0; };
    const std::string table = dir + "/sample.txt";
    FILE *t = std::fopen(table.c_str(), "w");
    if (!t) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", table.c_str());
        return 1;
    }
    std::fprintf(t, "# recording camera frames width height centre_mm budget_mm"
                    " box_mm box_within_mm box_rms_mm wall_mm wall_within_mm wall_rms_mm\n");
    for (const auto &s : samples) {
        vzt::SampleTruth truth;
        const std::string path = dir + "/" + s.file;
        if (!s.write(path, &truth)) {
            std::fprintf(stderr, "make_sample: cannot write %s\n", path.c_str());
            std::fclose(t);
            return 1;
        }
        std::fprintf(t, "%s %s %u %u %u %.3f %.2f %.1f %.2f %.2f %.1f %.2f %.2f\n", s.file,
                     truth.camera.c_str(), truth.frames, truth.width, truth.height,
                     truth.centre_mm, up(truth.budget_mm), truth.box.depth_mm,
                     up(truth.box.within_mm), up(truth.box.rms_mm), truth.wall.depth_mm,
                     up(truth.wall.within_mm), up(truth.wall.rms_mm));
    }
    return std::fclose(t) == 0 ? 0 : 1;
}
