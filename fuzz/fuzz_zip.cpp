// Zip reading: the input, taken as an archive, is unpacked into a fresh
// folder; every path handed out must lie below it. Then the input is stored
// as an entry and must read back unchanged (level from its first byte).
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "calib/vz_zip.h"
#include "fuzz_util.h"

namespace {

int rm_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

struct Target {
    std::string prefix;
};

int32_t check_path(const char *path, void *arg)
{
    const Target *t = static_cast<const Target *>(arg);
    if (strncmp(path, t->prefix.c_str(), t->prefix.size()) != 0 || strstr(path, "/../"))
        abort(); // a path outside the target folder was written
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    char tmpl[] = "/tmp/vzfuzz_zip.XXXXXX";
    if (!mkdtemp(tmpl))
        return 0;
    const std::string dir = tmpl, in = dir + "/in.zip", out = dir + "/out";
    if (write_file(in.c_str(), data, size)) {
        Target t{out + "/"};
        zip_archive_extract(in.c_str(), out.c_str(), check_path, &t);

        zip_archive_t *z = zip_archive_open(in.c_str(), 0, 'r');
        if (z) {
            if (zip_archive_entry_count(z) < 0)
                abort();
            void *buf = nullptr;
            uint32_t n = 0;
            if (zip_entry_begin(z, "a") == 0 && zip_entry_get(z, &buf, &n) == 0)
                free(buf);
            zip_archive_close(z);
        }

        const int32_t level = size ? data[0] % 11 : 0;
        const std::string rt = dir + "/rt.zip";
        z = zip_archive_open(rt.c_str(), level, 'w');
        if (!z || zip_entry_begin(z, "e") != 0 || zip_entry_put(z, data, (uint32_t)size) != 0 ||
            zip_entry_end(z) != 0)
            abort();
        zip_archive_close(z);
        z = zip_archive_open(rt.c_str(), 0, 'r');
        void *buf = nullptr;
        uint32_t n = 0;
        if (!z || zip_entry_begin(z, "E") != 0 || zip_entry_get(z, &buf, &n) != 0 || n != size ||
            (size && memcmp(buf, data, size) != 0))
            abort();
        free(buf);
        zip_archive_close(z);
    }
    nftw(tmpl, rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
