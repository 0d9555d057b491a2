// Feeds every file of the given folders (or files) to the harness once, so
// each harness replays its corpus as an ordinary test under gcc and the
// sanitizers. Each input sits in an exact-size heap block: a one-byte
// over-read is an AddressSanitizer report, not silence.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int run_file(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> buf;
    uint8_t tmp[65536];
    size_t n;
    while ((n = std::fread(tmp, 1, sizeof tmp, f)) > 0)
        buf.insert(buf.end(), tmp, tmp + n);
    std::fclose(f);
    uint8_t *exact = static_cast<uint8_t *>(std::malloc(buf.empty() ? 1 : buf.size()));
    if (!exact)
        return 1;
    if (!buf.empty())
        std::memcpy(exact, buf.data(), buf.size());
    LLVMFuzzerTestOneInput(exact, buf.size());
    std::free(exact);
    return 0;
}

int main(int argc, char **argv)
{
    int files = 0, failures = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            continue; // an empty corpus folder is not in git: nothing to replay
        if (S_ISDIR(st.st_mode)) {
            DIR *d = opendir(argv[i]);
            if (!d)
                continue;
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(d);
            for (auto &p : names) {
                failures += run_file(p);
                files++;
            }
        } else {
            failures += run_file(argv[i]);
            files++;
        }
    }
    // An empty input always runs too, so the harness itself is exercised.
    uint8_t *empty = static_cast<uint8_t *>(std::malloc(1));
    LLVMFuzzerTestOneInput(empty, 0);
    std::free(empty);
    std::printf("replayed %d inputs\n", files);
    return failures ? 1 : 0;
}
