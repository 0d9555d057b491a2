// Many threads logging at once: no torn line, nothing lost, and threads that
// cross the rotation limit together rotate once.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/vz_log.h"
#include "vz_test_util.h"

namespace {

// Splits on '\n' with getline, so a trailing newline adds no empty last element, while an empty
// line between two newlines is kept as an empty string.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

// Starts every thread before joining any, so the writes overlap. It joins all of them before
// returning, so the caller can uninitialise the context right after. The zero-padded t and i give
// every line a body of the same length and a distinct id.
void hammer(vz_log_ctx_t *ctx, int threads, int per_thread)
{
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([=] {
            for (int i = 0; i < per_thread; i++)
                vz_log(ctx, LOG_LEVEL_INFO, "INF", "[%s]t=%02d i=%05d %s\n", "worker", t, i,
                       "payload-payload-payload-payload");
        });
    for (auto &th : pool)
        th.join();
}

std::set<std::string> check_lines(const std::vector<std::string> &lines)
{
    std::set<std::string> ids;
    for (const auto &l : lines) {
        // The marker is 15 characters long, so the body starts at the two digits of t. A line with
        // no marker is reported and skipped, which is how a torn line shows up.
        size_t at = l.find("[INF][worker]t=");
        EXPECT_NE(at, std::string::npos) << l;
        if (at == std::string::npos)
            continue;
        std::string body = l.substr(at + 15);
        // Body "NN i=NNNNN payload": 2 digits, " i=" 3, 5 digits, a space, and the 31-character
        // payload make 42.
        EXPECT_EQ(body.size(), 2 + 3 + 5 + 1 + 31u) << l;
        // The first 10 characters, "NN i=NNNNN", are the line's id. An insert that fails means the
        // same line was written twice.
        EXPECT_TRUE(ids.insert(body.substr(0, 10)).second) << "duplicate " << l;
    }
    return ids;
}

TEST(LogThreads, LinesStayWhole)
{
    vzt::TempDir dir;
    std::string file = dir.file("mt.log");
    vz_log_ctx_t ctx{};
    ASSERT_NE(vz_log_init(&ctx, file.c_str(), "MT"), nullptr);
    // A console threshold of NONE keeps the workers' INFO lines off stdout, so only the file sink
    // receives them.
    vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0);
    hammer(&ctx, 8, 500);
    vz_log_uninit(&ctx);
    auto ids = check_lines(lines_of(vzt::read_file(file)));
    EXPECT_EQ(ids.size(), 8u * 500u);
}

TEST(LogThreads, ConcurrentRotationLosesNothing)
{
    vzt::TempDir dir;
    std::string file = dir.file("rot.log"), backup = dir.file("rot.log.1");
    vz_log_ctx_t ctx{};
    ASSERT_NE(vz_log_init(&ctx, file.c_str(), "MT"), nullptr);
    vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0);
    // About 8 * 250 * 80 = 160 kB written with a 100 kB limit: exactly one rotation.
    vz_log_rotate_enable(&ctx, backup.c_str(), 100000);
    hammer(&ctx, 8, 250);
    vz_log_uninit(&ctx);
    // The backup holds the older lines, so it is read first. Joined with the current file, it must
    // hold every id exactly once.
    auto a = lines_of(vzt::read_file(backup));
    auto b = lines_of(vzt::read_file(file));
    a.insert(a.end(), b.begin(), b.end());
    auto ids = check_lines(a);
    EXPECT_EQ(ids.size(), 8u * 250u);
    EXPECT_FALSE(b.empty());
}

} // namespace
