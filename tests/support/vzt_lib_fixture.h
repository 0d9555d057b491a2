// A GoogleTest fixture around the library started as a caller starts it (the
// driver registry reaches the core then), logging to a file in a temporary
// directory: 'level' to the file, nothing to the console; with 'prefix' (a
// folder in that directory) as the path prefix when one is given. Teardown
// prints the log when the test failed, closes the device under test and
// stops the library.
#ifndef VZT_LIB_FIXTURE_H
#define VZT_LIB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "replay_rec.h"
#include "vezor.h"
#include "vz_test_util.h"

namespace vzt {

// Starts the library as a caller starts it, logging to 'log': 'level' to
// the file, nothing to the console. With 'prefix', that folder in 'dir'
// becomes the path prefix; returns the prefix ("" without one).
inline std::string start_library(const std::string &log, vezor_log_level_e level,
                                 const TempDir &dir, const char *prefix)
{
    vezor_init(log.c_str());
    vezor_log_cfg(LOG_LEVEL_NONE, level, LOG_LEVEL_NONE);
    if (!prefix)
        return "";
    const std::string path = dir.path() + "/" + prefix;
    vezor_path_set(path.c_str());
    return path;
}

// Closes each device still open (null ones are passed over), then stops the
// library.
inline void stop_library(std::initializer_list<vezor_dev_t *> devices)
{
    for (vezor_dev_t *d : devices)
        if (d && d->handler)
            vezor_dev_close(d);
    vezor_uninit();
}

class LibTest : public testing::Test {
protected:
    explicit LibTest(vezor_log_level_e level = LOG_LEVEL_DEBUG, const char *prefix = nullptr)
        : level_(level), prefix_dir_(prefix)
    {
    }
    void SetUp() override { prefix_ = start_library(dir_.file("log.txt"), level_, dir_, prefix_dir_); }
    void TearDown() override
    {
        if (HasFailure()) // the library's account of what went wrong
            std::fprintf(stderr, "%s\n", log_text().c_str());
        stop_library({dev_});
    }
    std::string log_text() const { return read_file(dir_.file("log.txt")); }

    // Writes the recording as 'name' in the temporary directory and opens it
    // by its "file://" URI as the device under test.
    void open_replay(const ReplayRec &r, const std::string &name = "cap.oni")
    {
        ASSERT_TRUE(write_replay(dir_.file(name), r));
        dev_ = vezor_dev_open_by_uri(("file://" + dir_.file(name)).c_str());
        ASSERT_NE(dev_, nullptr);
    }

    TempDir dir_;
    std::string prefix_;
    vezor_dev_t *dev_ = nullptr; // the device under test

private:
    vezor_log_level_e level_;
    const char *prefix_dir_;
};

// A capture configuration: 'cache' frames, recording to 'replay' when one is
// named (the name must outlive the call that hands the configuration over).
inline vezor_cap_cfg_t cap_cfg(uint32_t cache, std::string *replay = nullptr)
{
    vezor_cap_cfg_t cfg = {};
    cfg.cache_frames_cnt = cache;
    if (replay) {
        cfg.en_save_replay = 1;
        cfg.fname_replay = &(*replay)[0];
    }
    return cfg;
}

} // namespace vzt

#endif
