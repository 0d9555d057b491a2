// Unpacking a whole archive into a folder, refusing names that would leave it.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <minizip/unzip.h>

#include "calib/vz_zip.h"
#include "calib/vz_zip_priv.h"

namespace {

constexpr size_t kPathMax = 32767;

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

// Name of the current entry; false when unreadable.
bool current_name(unzFile zr, std::vector<char> &name)
{
    unz_file_info64 fi;
    return unzGetCurrentFileInfo64(zr, &fi, name.data(), (uLong)name.size() - 1, nullptr, 0,
                                   nullptr, 0) == UNZ_OK;
}

// Folders of 'path' (every prefix ending before a '/' after the first
// character); existing ones are fine.
bool make_parents(const std::string &path)
{
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/')
            continue;
        std::string dir = path.substr(0, i);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

int32_t extract_all(unzFile zr, const std::string &prefix, zip_entry_extract_cb cb, void *arg)
{
    std::vector<char> name(65537, 0);
    // First pass: every name must be safe before anything is written.
    int err = unzGoToFirstFile(zr);
    for (; err == UNZ_OK; err = unzGoToNextFile(zr)) {
        if (!current_name(zr, name) || !name_is_safe(name.data()))
            return -1;
        if (prefix.size() + std::strlen(name.data()) >= kPathMax)
            return -1; // never cut a path to fit
    }
    if (err != UNZ_END_OF_LIST_OF_FILE)
        return -1;

    for (err = unzGoToFirstFile(zr); err == UNZ_OK; err = unzGoToNextFile(zr)) {
        if (!current_name(zr, name))
            return -1;
        const std::string path = prefix + name.data();
        if (!make_parents(path))
            return -1;
        if (!vzzip::current_is_dir(zr) && vzzip::read_current_to_file(zr, path.c_str()) != 0)
            return -1;
        if (cb && cb(path.c_str(), arg) < 0)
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
    const size_t flen = std::strlen(folder);
    if (flen >= kPathMax)
        return -1;
    unzFile zr = unzOpen64(archive);
    if (!zr)
        return -1;
    int32_t rc = -1;
    try {
        std::string prefix(folder);
        if (flen > 0 && folder[flen - 1] != '/')
            prefix += '/';
        unz_global_info64 gi;
        if (unzGetGlobalInfo64(zr, &gi) == UNZ_OK)
            rc = gi.number_entry == 0 ? 0 : extract_all(zr, prefix, cb, arg);
    } catch (...) {
        rc = -1;
    }
    unzClose(zr);
    return rc;
}
