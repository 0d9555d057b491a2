// Zip archive helper: round trips at both levels, append, case-insensitive
// lookup, and archives checked and made by outside tools (`unzip -t`,
// `zip`, Python's zipfile); unpacking refuses names that leave the folder.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "calib/vz_zip.h"
#include "vz_test_util.h"

namespace {

using vzt::TempDir;

// Runs a shell command; returns its exit status and standard output.
int run(const std::string &cmd, std::string *out = nullptr)
{
    // Appending 2>&1 folds error output into the captured text, so a failing tool's message shows
    // in the assertion output.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    // A process ended by a signal, or a failed popen, gives -1, which no expectation of 0 accepts.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Python's zipfile as an outside reader: per entry "name method size\n",
// then "ok" when testzip finds every CRC right.
std::string py_listing(const std::string &archive)
{
    std::string out;
    // The script goes inline through -c and receives the archive path as sys.argv[1].
    int st = run("/usr/bin/python3 -c \"import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size)\n"
                 "print('ok' if z.testzip() is None else 'bad')\" '" +
                     archive + "'",
                 &out);
    // On failure the output is prefixed "python failed: ", which cannot equal any expected
    // listing, so the comparison fails and prints what Python said.
    return st == 0 ? out : "python failed: " + out;
}

// Writes entries with Python's zipfile; names are taken as they stand.
void py_make(const std::string &archive, const std::vector<std::pair<std::string, std::string>> &entries,
             bool deflate = true)
{
    // The script is written to a file beside the archive rather than passed through -c. Each
    // entry's contents go into a b'...' literal, so they must be plain text without quotes.
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
                         std::string(deflate ? "ZIP_DEFLATED" : "ZIP_STORED") + ")\n";
    for (auto &e : entries)
        script += "z.writestr(zipfile.ZipInfo(" + std::string("'") + e.first + "'), b'" + e.second + "')\n";
    script += "z.close()\n";
    std::string path = archive + ".py";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(script.c_str(), f);
    fclose(f);
    std::string out;
    ASSERT_EQ(run("/usr/bin/python3 '" + path + "' '" + archive + "'", &out), 0) << out;
    // Removing the script leaves the archive alone in its folder; the long-path test counts
    // exactly one entry there.
    remove(path.c_str());
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)((i / 7) ^ (i % 251)); // compressible, not trivial
    return v;
}

std::string get_entry(const std::string &archive, const std::string &name)
{
    // The marker strings differ from any entry's contents, so a failure shows as a mismatch with
    // the cause in it.
    zip_archive_t *z = zip_archive_open(archive.c_str(), 0, 'r');
    if (!z)
        return "<no archive>";
    std::string s = "<no entry>";
    void *buf = nullptr;
    uint32_t size = 0;
    if (zip_entry_begin(z, name.c_str()) == 0 && zip_entry_get(z, &buf, &size) == 0) {
        s.assign((const char *)buf, size);
        free(buf);
    }
    // End is called whatever begin returned, before the archive is closed.
    zip_entry_end(z);
    zip_archive_close(z);
    return s;
}

std::set<std::string> tree(const std::string &dir)
{
    std::set<std::string> names;
    std::string out;
    // The listing holds relative paths, one per line; -mindepth 1 drops "." itself. Comparing two
    // snapshots shows any file or folder that was added.
    run("cd '" + dir + "' && find . -mindepth 1 | sort", &out);
    size_t s = 0, e;
    while ((e = out.find('\n', s)) != std::string::npos) {
        names.insert(out.substr(s, e - s));
        s = e + 1;
    }
    return names;
}

// Writes one entry into an open archive.
void put_entry(zip_archive_t *z, const char *name, const std::string &data)
{
    // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_EQ(zip_entry_begin(z, name), 0);
    ASSERT_EQ(zip_entry_put(z, data.data(), (uint32_t)data.size()), 0);
    ASSERT_EQ(zip_entry_end(z), 0);
}

// A new archive at 'level' holding one entry.
void write_one(const std::string &path, int level, const char *name, const std::string &data)
{
    // Closing finishes the archive, so it can be reopened for reading or appending.
    zip_archive_t *z = zip_archive_open(path.c_str(), level, 'w');
    ASSERT_TRUE(z);
    put_entry(z, name, data);
    zip_archive_close(z);
}

TEST(Zip, OpenArguments)
{
    TempDir dir;
    const std::string a = dir.file("a.zip"), x = dir.file("x.zip"), missing = dir.file("missing.zip");
    struct Row {
        int line;
        const char *name;
        int32_t level;
        char mode;
        bool ok;
    } rows[] = {
        {__LINE__, nullptr, 6, 'w', false},
        {__LINE__, "", 6, 'w', false},
        {__LINE__, a.c_str(), -1, 'w', true}, // becomes 6
        {__LINE__, a.c_str(), 11, 'w', false},
        {__LINE__, a.c_str(), 26, 'w', true}, // low four bits 10
        {__LINE__, x.c_str(), 6, 'x', false},
        {__LINE__, missing.c_str(), 6, 'r', false},
        {__LINE__, missing.c_str(), 6, 'a', false},
    };
    for (auto &r : rows) {
        // Close is called on every result, null included.
        zip_archive_t *z = zip_archive_open(r.name, r.level, r.mode);
        EXPECT_EQ(z != nullptr, r.ok) << "line " << r.line;
        zip_archive_close(z);
    }
    // The refused 'x' mode creates no file, and 'r' and 'a' on a missing archive do not create it
    // either.
    EXPECT_FALSE(vzt::file_exists(dir.file("x.zip"))); // refused mode touches nothing
    EXPECT_FALSE(vzt::file_exists(dir.file("missing.zip")));
    EXPECT_EQ(zip_archive_entry_count(nullptr), -1);
    zip_archive_close(nullptr);
}

// Both levels, entries written in pieces, read back three ways; the archive
// passes `unzip -t` and Python sees the stored/deflated method and sizes.
TEST(Zip, RoundTripBothLevelsPassesOutsideReaders)
{
    TempDir dir;
    const std::vector<uint8_t> big = pattern(300000);
    // The file names come from level + 1, so -1, 0 and 6 give rt0, rt1 and rt7 and never collide.
    for (int level : {0, 6, -1}) {
        const std::string a = dir.file("rt" + std::to_string(level + 1) + ".zip");
        zip_archive_t *z = zip_archive_open(a.c_str(), level, 'w');
        ASSERT_TRUE(z);
        // The backslashes are stored as slashes, as the Python listing expects "dir/sub/big.bin".
        ASSERT_EQ(zip_entry_begin(z, "dir\\sub\\big.bin"), 0);
        // 300000 = 4 * 70001 + 19996: five puts, the last one short, so the data crosses piece
        // boundaries at odd offsets.
        for (size_t off = 0; off < big.size(); off += 70001)
            ASSERT_EQ(zip_entry_put(z, big.data() + off, (uint32_t)std::min<size_t>(70001, big.size() - off)), 0);
        // Null data with a nonzero length and a zero length both succeed without adding bytes; the
        // size stays 300000.
        EXPECT_EQ(zip_entry_put(z, nullptr, 5), 0); // nothing happens
        EXPECT_EQ(zip_entry_put(z, big.data(), 0), 0);
        ASSERT_EQ(zip_entry_end(z), 0);
        ASSERT_EQ(zip_entry_begin(z, "empty.txt"), 0);
        ASSERT_EQ(zip_entry_end(z), 0);
        // The trailing slash marks a directory entry; later reads of it fail.
        ASSERT_EQ(zip_entry_begin(z, "d/"), 0);
        ASSERT_EQ(zip_entry_end(z), 0);
        EXPECT_EQ(zip_archive_entry_count(z), 3);
        zip_archive_close(z);

        std::string out;
        EXPECT_EQ(run("unzip -t '" + a + "'", &out), 0) << out;
        // Level 0 stores entries (method 0); any other level deflates (method 8), even the empty
        // file and the directory.
        const int method = level == 0 ? 0 : 8;
        EXPECT_EQ(py_listing(a), "dir/sub/big.bin " + std::to_string(method) + " 300000\n" +
                                     "empty.txt " + std::to_string(method) + " 0\nd/ " +
                                     std::to_string(method) + " 0\nok\n");

        z = zip_archive_open(a.c_str(), 0, 'r');
        ASSERT_TRUE(z);
        EXPECT_EQ(zip_archive_entry_count(z), 3);
        // The lookup with forward slashes finds the entry that was written with backslashes.
        ASSERT_EQ(zip_entry_begin(z, "dir/sub/big.bin"), 0);
        void *buf = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(zip_entry_get(z, &buf, &size), 0);
        ASSERT_EQ(size, big.size());
        EXPECT_EQ(memcmp(buf, big.data(), size), 0);
        free(buf);
        ASSERT_EQ(zip_entry_get_to_file(z, dir.file("big.out").c_str()), 0);
        EXPECT_EQ(vzt::read_file(dir.file("big.out")), std::string(big.begin(), big.end()));
        struct Acc {
            std::string data;
            bool in_order = true;
        } acc;
        // Each call gets the offset and a chunk of data. in_order checks that every offset equals
        // the bytes gathered so far, so chunks arrive in sequence with no gap or overlap.
        // Returning n accepts the whole chunk.
        ASSERT_EQ(zip_entry_get_cb(z,
                                   [](void *o, uint64_t off, const void *d, uint32_t n) -> uint32_t {
                                       Acc *a = (Acc *)o;
                                       a->in_order &= off == a->data.size();
                                       a->data.append((const char *)d, n);
                                       return n;
                                   },
                                   &acc),
                  0);
        EXPECT_TRUE(acc.in_order);
        EXPECT_EQ(acc.data, std::string(big.begin(), big.end()));
        // A callback that takes less stops the extraction with a failure.
        EXPECT_EQ(zip_entry_get_cb(z, [](void *, uint64_t, const void *, uint32_t n) { return n - 1; },
                                   nullptr),
                  -1);
        EXPECT_EQ(zip_entry_end(z), 0);

        ASSERT_EQ(zip_entry_begin(z, "empty.txt"), 0);
        ASSERT_EQ(zip_entry_get(z, &buf, &size), 0);
        EXPECT_EQ(size, 0u);
        free(buf);
        // In read mode a new begin takes over from the current entry without an end in between.
        ASSERT_EQ(zip_entry_begin(z, "d/"), 0);
        // The non-null sentinel lets the test see that the failed get sets buf back to nullptr.
        buf = (void *)&size;
        EXPECT_EQ(zip_entry_get(z, &buf, &size), -1); // a directory
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(zip_entry_get_to_file(z, dir.file("d.out").c_str()), -1);
        // Writing calls on a reader fail.
        EXPECT_EQ(zip_entry_put(z, "x", 1), -1);
        zip_archive_close(z);
    }
}

TEST(Zip, AppendAndCaseInsensitiveLookup)
{
    TempDir dir;
    const std::string a = dir.file("app.zip");
    ASSERT_NO_FATAL_FAILURE(write_one(a, 6, "Calib/One.BIN", "first"));

    // Appending keeps the first entry: the count goes from 1 to 2.
    zip_archive_t *z = zip_archive_open(a.c_str(), 0, 'a');
    ASSERT_TRUE(z);
    EXPECT_EQ(zip_archive_entry_count(z), 1);
    ASSERT_NO_FATAL_FAILURE(put_entry(z, "two.bin", "second"));
    EXPECT_EQ(zip_archive_entry_count(z), 2);
    zip_archive_close(z);

    std::string out;
    EXPECT_EQ(run("unzip -t '" + a + "'", &out), 0) << out;
    // Entry names keep their case. The first entry is deflated at level 6; the appended one is
    // stored because the archive was reopened with level 0.
    EXPECT_EQ(py_listing(a), "Calib/One.BIN 8 5\ntwo.bin 0 6\nok\n");
    // Lookup ignores case and treats backslashes as slashes.
    EXPECT_EQ(get_entry(a, "calib/one.bin"), "first");
    EXPECT_EQ(get_entry(a, "CALIB\\ONE.bin"), "first");
    EXPECT_EQ(get_entry(a, "TWO.BIN"), "second");
    EXPECT_EQ(get_entry(a, "three.bin"), "<no entry>");

    z = zip_archive_open(a.c_str(), 0, 'r');
    ASSERT_TRUE(z);
    EXPECT_EQ(zip_entry_begin(z, "nope"), -1);
    void *buf = nullptr;
    uint32_t size;
    // The failed begin left no current entry, so get has nothing to read.
    EXPECT_EQ(zip_entry_get(z, &buf, &size), -1); // no current entry
    zip_archive_close(z);
}

TEST(Zip, WriterRefusals)
{
    TempDir dir;
    zip_archive_t *z = zip_archive_open(dir.file("w.zip").c_str(), 6, 'w');
    ASSERT_TRUE(z);
    EXPECT_EQ(zip_entry_begin(z, ""), -1);
    EXPECT_EQ(zip_entry_begin(z, nullptr), -1);
    EXPECT_EQ(zip_entry_put(z, "x", 1), -1); // no entry open
    EXPECT_EQ(zip_entry_end(z), -1);
    ASSERT_EQ(zip_entry_begin(z, "a"), 0);
    // The second begin is refused while "a" is open, and so is a missing source file; "a" stays
    // open and still ends cleanly as an empty deflated entry.
    EXPECT_EQ(zip_entry_begin(z, "b"), -1); // one entry at a time
    EXPECT_EQ(zip_entry_put_file(z, dir.file("missing").c_str()), -1);
    EXPECT_EQ(zip_entry_end(z), 0);
    zip_archive_close(z);
    EXPECT_EQ(py_listing(dir.file("w.zip")), "a 8 0\nok\n");
    // Each writer call on a null archive returns -1.
    EXPECT_EQ(zip_entry_begin(nullptr, "a"), -1);
    EXPECT_EQ(zip_entry_put(nullptr, "a", 1), -1);
    EXPECT_EQ(zip_entry_end(nullptr), -1);
}

TEST(Zip, CreateStoresBaseNames)
{
    TempDir dir;
    run("mkdir -p '" + dir.path() + "/a/b'");
    const std::string c = dir.path() + "/a/b/c.bin", d = dir.file("d.bin");
    FILE *f = fopen(c.c_str(), "wb");
    fputs("cee", f);
    fclose(f);
    f = fopen(d.c_str(), "wb");
    fputs("dee", f);
    fclose(f);
    const char *files[] = {c.c_str(), d.c_str()};
    const std::string a = dir.file("made.zip");
    // Only the last path component is stored: a/b/c.bin becomes c.bin.
    ASSERT_EQ(zip_archive_create(a.c_str(), files, 2), 0);
    EXPECT_EQ(py_listing(a), "c.bin 8 3\nd.bin 8 3\nok\n");
    EXPECT_EQ(get_entry(a, "d.bin"), "dee");

    // Zero files still give a valid empty archive, which Python opens and finds no entries in.
    EXPECT_EQ(zip_archive_create(dir.file("none.zip").c_str(), files, 0), 0);
    EXPECT_EQ(py_listing(dir.file("none.zip")), "ok\n");
    const char *with_null[] = {d.c_str(), nullptr};
    // A null path in the list fails the whole create.
    EXPECT_EQ(zip_archive_create(dir.file("n.zip").c_str(), with_null, 2), -1);
    const std::string nothing = dir.file("nothing");
    const char *missing[] = {nothing.c_str()};
    // A missing source fails the create, but the archive is still finished, as the listing below
    // shows.
    EXPECT_EQ(zip_archive_create(dir.file("m.zip").c_str(), missing, 1), -1);
    EXPECT_EQ(py_listing(dir.file("m.zip")), "ok\n"); // finalised, without the entry
    // An empty archive name fails.
    EXPECT_EQ(zip_archive_create("", files, 2), -1);
}

// Archives made by `zip` and by Python (stored and deflated) unpack; the
// folders of x/y/z.bin are made with mode 0755; a negative callback stops.
TEST(Zip, ExtractsArchivesOfOtherTools)
{
    TempDir dir;
    std::string out;
    // Zipping from inside src makes the entry names relative: x/... and top.txt.
    ASSERT_EQ(run("cd '" + dir.path() + "' && mkdir -p src/x/y && printf zed > src/x/y/z.bin && "
                  "printf top > src/top.txt && cd src && zip -q -r ../byzip.zip x top.txt",
                  &out),
              0)
        << out;
    py_make(dir.file("bypy.zip"), {{"x/y/z.bin", "zed"}, {"top.txt", "top"}}, true);
    py_make(dir.file("bypy0.zip"), {{"x/y/z.bin", "zed"}, {"top.txt", "top"}}, false);
    for (const char *name : {"byzip.zip", "bypy.zip", "bypy0.zip"}) {
        const std::string target = dir.path() + "/out_" + name;
        // Fixing the mask at 022 keeps the folder mode checked below from depending on the test
        // runner's mask; the old mask is restored right after.
        mode_t old = umask(022);
        std::vector<std::string> seen;
        // The callback is handed each extracted path; returning 0 lets extraction go on.
        ASSERT_EQ(zip_archive_extract(dir.file(name).c_str(), target.c_str(),
                                      [](const char *p, void *arg) {
                                          ((std::vector<std::string> *)arg)->push_back(p);
                                          return 0;
                                      },
                                      &seen),
                  0)
            << name;
        umask(old);
        EXPECT_EQ(vzt::read_file(target + "/x/y/z.bin"), "zed") << name;
        EXPECT_EQ(vzt::read_file(target + "/top.txt"), "top") << name;
        struct stat st;
        ASSERT_EQ(stat((target + "/x/y").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_FALSE(seen.empty());
        // Every reported path is a full path under the target folder.
        for (auto &p : seen)
            EXPECT_EQ(p.rfind(target + "/", 0), 0u) << p;
    }
    // Again into the same folder (existing folders accepted); the callback
    // stops it after the first entry.
    int calls = 0;
    // A trailing slash on the target is accepted, and the folders left by the first run do not
    // stop it. A callback returning -1 makes extract return -1 after exactly one call.
    EXPECT_EQ(zip_archive_extract(dir.file("bypy.zip").c_str(), (dir.path() + "/out_bypy.zip/").c_str(),
                                  [](const char *, void *arg) {
                                      ++*(int *)arg;
                                      return -1;
                                  },
                                  &calls),
              -1);
    EXPECT_EQ(calls, 1);
    // A missing archive, a null archive name and a null target each fail.
    EXPECT_EQ(zip_archive_extract(dir.file("missing.zip").c_str(), dir.path().c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(zip_archive_extract(nullptr, dir.path().c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(zip_archive_extract(dir.file("bypy.zip").c_str(), nullptr, nullptr, nullptr), -1);
}

// Names that would leave the target folder refuse the whole archive before
// anything is written, a safe entry ahead of them included.
TEST(Zip, ExtractRefusesHostileNames)
{
    struct Row {
        int line;
        const char *name;
    } rows[] = {
        {__LINE__, "../x"}, {__LINE__, "/abs"},  {__LINE__, "a/../../b"},
        {__LINE__, ".."},   {__LINE__, "a/.."}, {__LINE__, ""},
    };
    for (auto &r : rows) {
        // A fresh folder per row keeps each before-and-after snapshot independent of the other
        // rows.
        TempDir dir;
        // The target lies two levels below the folder, so "../x" would land in t/x and "a/../../b"
        // in t/b, both places the snapshot would see.
        const std::string a = dir.file("evil.zip"), target = dir.path() + "/t/u";
        // The safe entry comes first, so an extractor that wrote entries as it went would leave
        // safe.txt behind and change the snapshot.
        py_make(a, {{"safe.txt", "ok"}, {r.name, "evil"}});
        run("mkdir -p '" + target + "'");
        const auto before = tree(dir.path());
        EXPECT_EQ(zip_archive_extract(a.c_str(), target.c_str(), nullptr, nullptr), -1) << "line " << r.line;
        EXPECT_EQ(tree(dir.path()), before) << "line " << r.line;
        EXPECT_FALSE(vzt::file_exists("/abs")) << "line " << r.line;
    }
    // A name such as "a..b" is an ordinary file name.
    TempDir dir;
    py_make(dir.file("dots.zip"), {{"a..b", "fine"}});
    ASSERT_EQ(zip_archive_extract(dir.file("dots.zip").c_str(), dir.path().c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(vzt::read_file(dir.file("a..b")), "fine");
}

TEST(Zip, ExtractPathThatDoesNotFitIsAnError)
{
    TempDir dir;
    py_make(dir.file("p.zip"), {{"name.bin", "x"}});
    // Folder + "/" + name reaches the 32767-character buffer: refused, not cut.
    std::string folder = dir.path() + "/" + std::string(32767 - dir.path().size() - 1 - 9, 'f');
    EXPECT_EQ(zip_archive_extract(dir.file("p.zip").c_str(), folder.c_str(), nullptr, nullptr), -1);
    // Nothing was created, not even the target folder.
    EXPECT_EQ(tree(dir.path()).size(), 1u); // p.zip alone
    folder.push_back('f');
    // Now more than 72000 characters, far beyond any buffer.
    folder.append(40000, 'g');
    EXPECT_EQ(zip_archive_extract(dir.file("p.zip").c_str(), folder.c_str(), nullptr, nullptr), -1);
}

// A flipped data byte fails the CRC check: no data is handed out as good.
TEST(Zip, CorruptDataIsRefused)
{
    TempDir dir;
    const std::string a = dir.file("c.zip");
    // Level 0 stores the data verbatim, so it can be found in the file and altered.
    ASSERT_NO_FATAL_FAILURE(write_one(a, 0, "data.bin", "0123456789"));
    std::string bytes = vzt::read_file(a);
    const size_t pos = bytes.find("0123456789");
    ASSERT_NE(pos, std::string::npos);
    // Flipping 0x40 turns '3' into 's', so the stored CRC no longer matches the data.
    bytes[pos + 3] ^= 0x40;
    FILE *f = fopen(a.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);

    zip_archive_t *z = zip_archive_open(a.c_str(), 0, 'r');
    ASSERT_TRUE(z);
    ASSERT_EQ(zip_entry_begin(z, "data.bin"), 0);
    // The sentinel lets the test see that the failed get sets buf to nullptr.
    void *buf = (void *)&bytes;
    uint32_t size;
    EXPECT_EQ(zip_entry_get(z, &buf, &size), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(zip_entry_get_to_file(z, dir.file("out.bin").c_str()), -1);
    EXPECT_FALSE(vzt::file_exists(dir.file("out.bin"))); // no partial file left
    zip_archive_close(z);
    // Extracting the whole archive fails as well.
    EXPECT_EQ(zip_archive_extract(a.c_str(), (dir.path() + "/x").c_str(), nullptr, nullptr), -1);
}

// A disk that fills while the archive is finished: the file size limit
// (with SIGXFSZ ignored, writes past it fail with EFBIG as on a full disk)
// is set one byte short of the whole archive, in a child process so the
// limit stays there. The end record cannot be written: create fails and
// leaves no file, and the checked close reports what the plain close hides.
TEST(Zip, ArchiveThatCannotBeFinishedIsAFailure)
{
    TempDir dir;
    const std::string src = dir.file("src.bin"), good = dir.file("good.zip");
    const std::vector<uint8_t> bytes = pattern(3000);
    FILE *f = fopen(src.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    const char *files[] = {src.c_str()};
    // The archive is first made without a limit, to learn the size the limited attempt would need.
    ASSERT_EQ(zip_archive_create(good.c_str(), files, 1), 0);
    struct stat st;
    ASSERT_EQ(stat(good.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 22); // at least the end record

    const std::string cut = dir.file("cut.zip"), cut2 = dir.file("cut2.zip");
    // Flushing first means output pending in inherited stdio buffers is written once, by the
    // parent, rather than by both processes.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits both sit one byte below the good archive's size. The same input
        // gives an archive of that size, so the last write goes one byte past the limit.
        struct rlimit rl = {(rlim_t)st.st_size - 1, (rlim_t)st.st_size - 1};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(100);
        int bad = 0;
        if (zip_archive_create(cut.c_str(), files, 1) != -1)
            bad |= 1;
        if (access(cut.c_str(), F_OK) == 0)
            bad |= 2;
        zip_archive_t *z = zip_archive_open(cut2.c_str(), 6, 'w');
        if (!z || zip_entry_begin(z, "src.bin") != 0 ||
            zip_entry_put(z, bytes.data(), (uint32_t)bytes.size()) != 0 || zip_entry_end(z) != 0)
            bad |= 4; // everything but the end fits
        else if (vz_zip_archive_close_checked(z) != -1)
            bad |= 8;
        // _exit leaves the child without running the parent's exit handlers or flushing stdio, so
        // only the parent reports results.
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status is read only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: create succeeded, 2: file left, 4: entry refused, "
                                         "8: checked close succeeded";
    std::string out;
    // unzip confirms that cut2 holds no valid archive.
    EXPECT_NE(run("unzip -tq '" + cut2 + "'", &out), 0) << out; // indeed no archive
    // The checked close returns -1 for a null archive.
    EXPECT_EQ(vz_zip_archive_close_checked(nullptr), -1);
}

TEST(Zip, BufferFunctionsRoundTrip)
{
    const std::vector<uint8_t> src = pattern(10000);
    // The packed buffer takes the compress bound; the back buffer is exactly the source size.
    std::vector<uint8_t> packed(zip_buf_compress_bound(src.size())), back(src.size());
    // Each length goes in as the buffer's capacity and comes back as the number of bytes written.
    unsigned long plen = packed.size(), blen = back.size();
    ASSERT_EQ(zip_buf_compress(packed.data(), &plen, src.data(), src.size()), 0);
    EXPECT_LT(plen, src.size());
    ASSERT_EQ(zip_buf_uncompress(back.data(), &blen, packed.data(), plen), 0);
    EXPECT_EQ(back, src);
    // A 10-byte capacity cannot hold the 10000 unpacked bytes, so uncompress must return nonzero.
    blen = 10;
    EXPECT_NE(zip_buf_uncompress(back.data(), &blen, packed.data(), plen), 0); // too small
}

} // namespace
