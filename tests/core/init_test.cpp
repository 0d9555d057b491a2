// Library start-up and teardown, and the path prefix.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "base/vz_log.h"
#include "core/vz_init.h"
#include "vezor.h"
#include "vz_test_util.h"
#include "vzt_fake_ll.h"
#include "log_capture.h"

namespace {

// True only when the path exists and is a directory.
bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Library, StartsOnceAndStopsOnce)
{
    vzt::FakeLL ll;
    // Before the first start, stopping does not reach the transports and the colour map stays
    // absent.
    vezor_uninit(); // before any start: nothing
    EXPECT_EQ(ll.cam().n_uninit, 0);
    EXPECT_EQ(vz_core_cmap(), nullptr);

    vezor_init("");
    // The second start does not start the transports again.
    vezor_init("");
    EXPECT_EQ(ll.cam().n_init, 1);
    EXPECT_NE(vz_core_cmap(), nullptr);

    vezor_log_cfg(LOG_LEVEL_ERROR, LOG_LEVEL_INFO, LOG_LEVEL_NOTICE2);
    // The third level reaches the transport layer as its debug level.
    EXPECT_EQ(ll.cam().last_debug, LOG_LEVEL_NOTICE2);

    vezor_uninit();
    // The second stop does nothing.
    vezor_uninit();
    EXPECT_EQ(ll.cam().n_uninit, 1);
    EXPECT_EQ(vz_core_cmap(), nullptr);
}

TEST(Library, DatedLogFileCarriesTheBannersAndEmptyNameMeansNoFile)
{
    vzt::TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The log file lands in the working directory, so the test moves to a temporary one and back.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char name[64];
    // The name carries the year, month and day of the local date.
    std::snprintf(name, sizeof name, "vezor_%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    // A null name asks for the dated log file; the empty name at the second start asks for none.
    vezor_init(nullptr);
    VZ_LOGD("[%s]a debug line\n");
    vezor_uninit();
    std::string text = vzt::read_file(dir.file(name));
    EXPECT_NE(text.find("\n---- VEZOR v1.82.7-201124-"), std::string::npos) << text;
    EXPECT_NE(text.find("(compile at "), std::string::npos) << text;
    EXPECT_NE(text.find("a debug line"), std::string::npos) << text; // file level DEBUG
    EXPECT_NE(text.find("---- VEZOR log END ----"), std::string::npos) << text;
    std::remove(dir.file(name).c_str());

    vezor_init("");
    vezor_uninit();
    EXPECT_FALSE(vzt::file_exists(dir.file(name)));
    ASSERT_EQ(chdir(old), 0);
}

TEST(Library, UnopenableLogFileStillCompletesStartUp)
{
    // Start-up goes on when the log file cannot be opened: transports, colour map and console
    // logging all still work.
    vzt::FakeLL ll;
    vezor_init("/nonexistent-dir/sub/vezor.log");
    EXPECT_EQ(ll.cam().n_init, 1);      // transports started
    EXPECT_NE(vz_core_cmap(), nullptr); // colour map built
    std::string log;
    {
        vzt::LogCapture cap(LOG_LEVEL_WARN);
        VZ_LOGW("[%s]console still works\n");
        log = cap.text();
    }
    EXPECT_NE(log.find("console still works"), std::string::npos) << log;
    vezor_uninit();
    EXPECT_EQ(ll.cam().n_uninit, 1);
}

TEST(Library, PathPrefixCreatesEveryLevelAndKeeps255Characters)
{
    vzt::TempDir dir;
    vezor_init("");
    struct {
        int line;
        std::string prefix;
        std::vector<std::string> dirs;
    } rows[] = {
        {__LINE__, dir.path() + "/a/b/c/", {"/a", "/a/b", "/a/b/c"}},
        {__LINE__, dir.path() + "\\d\\e\\", {"/d", "/d/e"}},
        {__LINE__, dir.path() + "/f/g", {"/f", "/f/g"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        vezor_path_set(r.prefix.c_str());
        EXPECT_EQ(std::string(vezor_path_get()), r.prefix);
        for (const auto &d : r.dirs)
            EXPECT_TRUE(is_dir(dir.path() + d)) << d;
    }
    std::string longp(300, 'x');
    vezor_path_set(("/nonexistent-dir/" + longp).c_str());
    // A longer prefix is cut to its first 255 characters, even where its directory cannot be made.
    EXPECT_EQ(std::string(vezor_path_get()), ("/nonexistent-dir/" + longp).substr(0, 255));
    vezor_path_set("");
    EXPECT_STREQ(vezor_path_get(), "");
    vezor_uninit();
    // Deepest first, since rmdir removes only empty directories.
    for (const char *d : {"/f/g", "/f", "/d/e", "/d", "/a/b/c", "/a/b", "/a"})
        rmdir((dir.path() + d).c_str());
}

} // namespace
