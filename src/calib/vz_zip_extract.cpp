// Unpacking a whole archive into a folder, refusing names that would leave it.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <minizip/unzip.h>

#include "calib/vz_zip.h"
#include "vz_zip_priv.h"

namespace {

constexpr size_t kPathMax = 32767; // the path buffer, terminator included
constexpr uLong kNameBuf = 65536 + 1;

// Entry names are relative paths below the target folder: empty, absolute
// and ".."-component names would write elsewhere (or nowhere).
bool name_is_safe(const char *s)
{
    if (!*s || *s == '/')
        return false;
    for (const char *p = s;;) {
        const char *e = std::strchr(p, '/');
        const size_t len = e ? (size_t)(e - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (!e)
            return true;
        p = e + 1;
    }
}

bool current_name(unzFile zr, char *name)
{
    unz_file_info64 fi;
    return unzGetCurrentFileInfo64(zr, &fi, name, kNameBuf - 1, nullptr, 0, nullptr, 0) == UNZ_OK;
}

// Folders of 'path' (every prefix ending before a '/' after the first
// character); existing ones are fine.
bool make_parents(char *path)
{
    for (char *p = path + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        const bool ok = mkdir(path, 0755) == 0 || errno == EEXIST;
        *p = '/';
        if (!ok)
            return false;
    }
    return true;
}

// path holds the folder prefix (plen characters); names are placed behind it.
int32_t extract_all(unzFile zr, char *path, size_t plen, char *name, zip_entry_extract_cb cb,
                    void *arg)
{
    // First pass: every name must be safe before anything is written.
    int err = unzGoToFirstFile(zr);
    for (; err == UNZ_OK; err = unzGoToNextFile(zr)) {
        if (!current_name(zr, name) || !name_is_safe(name))
            return -1;
        if (plen + std::strlen(name) >= kPathMax)
            return -1; // never cut a path to fit
    }
    if (err != UNZ_END_OF_LIST_OF_FILE)
        return -1;

    for (err = unzGoToFirstFile(zr); err == UNZ_OK; err = unzGoToNextFile(zr)) {
        if (!current_name(zr, name))
            return -1;
        std::memcpy(path + plen, name, std::strlen(name) + 1);
        if (!make_parents(path))
            return -1;
        if (!vzzip::current_is_dir(zr) && vzzip::read_current_to_file(zr, path) != 0)
            return -1;
        if (cb && cb(path, arg) < 0)
            return -1;
    }
    return err == UNZ_END_OF_LIST_OF_FILE ? 0 : -1;
}

} // namespace

extern "C" int32_t zip_archive_extract(const char *archive, const char *folder,
                                       zip_entry_extract_cb cb, void *arg)
{
    if (!archive || !folder)
        return -1;
    size_t flen = std::strlen(folder);
    if (flen >= kPathMax - 1)
        return -1;
    unzFile zr = unzOpen64(archive);
    if (!zr)
        return -1;
    char *path = (char *)std::malloc(kPathMax);
    char *name = (char *)std::malloc(kNameBuf);
    int32_t rc = -1;
    unz_global_info64 gi;
    if (path && name && unzGetGlobalInfo64(zr, &gi) == UNZ_OK) {
        std::memcpy(path, folder, flen);
        if (flen > 0 && folder[flen - 1] != '/')
            path[flen++] = '/';
        path[flen] = 0;
        rc = gi.number_entry == 0 ? 0 : extract_all(zr, path, flen, name, cb, arg);
    }
    std::free(path);
    std::free(name);
    unzClose(zr);
    return rc;
}
