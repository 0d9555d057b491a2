// Logger: sinks and thresholds, prefix and tags, colours only on a terminal,
// rotation without loss, and the exact text of the dump helpers.
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/vz_log.h"
#include "vz_test_util.h"

namespace {

using vzt::read_file;
using vzt::TempDir;

// Cuts the text at each '\n'. A trailing newline adds no empty last line, and a final piece with
// no newline is still kept.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(Log, SinksTakeLinesAtOrAboveTheirThreshold)
{
    TempDir dir;
    vz_log_ctx_t ctx{};
    std::string file = dir.file("a.log");
    std::string con = vzt::stdout_of([&] {
        ASSERT_EQ(vz_log_init(&ctx, file.c_str(), "T1"), &ctx);
        // Defaults: console WARN, file DEBUG.
        vz_log(&ctx, LOG_LEVEL_TRACE, "TRC", "[%s]trace\n", "f");
        vz_log(&ctx, LOG_LEVEL_DEBUG, "DBG", "[%s]debug\n", "f");
        vz_log(&ctx, LOG_LEVEL_WARN, "WRN", "[%s]warn\n", "f");
        // Level 9 is above NONE and still reaches the console, as the check on con below shows.
        vz_log(&ctx, 9, "X", "[%s]above none\n", "f");
        // NONE silences the console for ordinary lines.
        EXPECT_EQ(vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0), 1);
        vz_log(&ctx, LOG_LEVEL_ERROR, "ERR", "[%s]error\n", "f");
        vz_log_uninit(&ctx);
    });
    std::string log = read_file(file);
    EXPECT_EQ(log.find("trace"), std::string::npos);
    EXPECT_NE(log.find("[DBG][f]debug"), std::string::npos);
    EXPECT_NE(log.find("[WRN][f]warn"), std::string::npos);
    EXPECT_NE(log.find("[ERR][f]error"), std::string::npos);
    EXPECT_EQ(con.find("debug"), std::string::npos);
    EXPECT_NE(con.find("[WRN][f]warn"), std::string::npos);
    // After the console is set to NONE, the ERROR line goes only to the file, while the earlier
    // level-9 line did reach stdout.
    EXPECT_NE(con.find("above none"), std::string::npos);
    EXPECT_EQ(con.find("error"), std::string::npos);
}

TEST(Log, PrefixFormatAndTagRules)
{
    TempDir dir;
    vz_log_ctx_t ctx{};
    std::string file = dir.file("b.log");
    vzt::stdout_of([&] {
        ASSERT_NE(vz_log_init(&ctx, file.c_str(), nullptr), nullptr);
        vz_log(&ctx, LOG_LEVEL_INFO, nullptr, "[%s]no tag\n", "fn");
        vz_log(&ctx, LOG_LEVEL_INFO, "INF", "[%s]own tag\n", "fn");
        vz_log_raw(&ctx, LOG_LEVEL_INFO, "raw %d\n", 7);
        vz_log_fprintf(&ctx, LOG_LEVEL_INFO, 0, "X", nullptr); // null format: prefix only
        vz_log_uninit(&ctx);
    });
    auto lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 4u);
    // Matches an 8-digit date, a time with milliseconds, and the thread id in brackets. Group 1 is
    // the tag and group 2 is everything after it.
    std::regex prefix(R"(^\d{8} \d{2}:\d{2}:\d{2}\.\d{3}\[\d+\]\[(\w+)\](.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, prefix)) << lines[0];
    // A null tag is printed as "NONE" in the prefix.
    EXPECT_EQ(m[1], "NONE");
    EXPECT_EQ(m[2], "[fn]no tag");
    ASSERT_TRUE(std::regex_match(lines[1], m, prefix)) << lines[1];
    EXPECT_EQ(m[1], "INF");
    EXPECT_EQ(lines[2], "raw 7");
    // The null-format line is cut just after its "[X]" tag, so only its prefix is matched,
    // whatever follows.
    std::string head = lines[3].substr(0, lines[3].find("[X]") + 3);
    ASSERT_TRUE(std::regex_match(head, m, prefix)) << head;
    // The thread id in the prefix is the kernel's, i.e. the process id on the main thread.
    EXPECT_NE(lines[0].find("[" + std::to_string(getpid()) + "]"), std::string::npos);
}

TEST(Log, ConfigOfTheFileSinkWithoutAFile)
{
    vz_log_ctx_t ctx{};
    // With no file path, only the console sink has somewhere to write.
    ASSERT_NE(vz_log_init(&ctx, nullptr, "T"), nullptr);
    EXPECT_EQ(ctx.level[1], static_cast<uint32_t>(LOG_LEVEL_NONE));
    // Sink 1 is the file sink. Without a file, cfg on it returns 0 and sets no threshold, though
    // it still records the flush flag.
    EXPECT_EQ(vz_log_cfg(&ctx, 1, LOG_LEVEL_DEBUG, 1), 0);
    EXPECT_EQ(ctx.level[1], static_cast<uint32_t>(LOG_LEVEL_NONE)); // threshold untouched
    EXPECT_EQ(ctx.flush[1], 1);                                      // flush stored anyway
    EXPECT_EQ(vz_log_cfg(&ctx, 2, LOG_LEVEL_INFO, 0), 1);
    // Sink index 3 is refused with 0.
    EXPECT_EQ(vz_log_cfg(&ctx, 3, LOG_LEVEL_INFO, 0), 0);
    vz_log_reload(&ctx, 1); // no file: nothing to do
    vz_log_uninit(&ctx);
    EXPECT_EQ(ctx.inited, 0);
}

TEST(Log, FailedInitLeavesAClearedSilentContext)
{
    TempDir dir;
    vz_log_ctx_t ctx{};
    std::string bad = dir.file("no/such/dir/x.log");
    // The parent directory does not exist, so opening the file fails and init returns nullptr.
    EXPECT_EQ(vz_log_init(&ctx, bad.c_str(), "T"), nullptr);
    EXPECT_EQ(ctx.inited, 0);
    EXPECT_EQ(ctx.lk, nullptr);
    EXPECT_EQ(ctx.fpath, nullptr);
    // After the failed init, not even an ERROR line reaches the console.
    std::string con = vzt::stdout_of([&] { vz_log(&ctx, LOG_LEVEL_ERROR, "ERR", "[%s]x\n", "f"); });
    EXPECT_EQ(con, "");
    // The context can be initialised again afterwards, and re-initialised without leaking.
    std::string good = dir.file("ok.log");
    ASSERT_NE(vz_log_init(&ctx, good.c_str(), "T"), nullptr);
    ASSERT_NE(vz_log_init(&ctx, good.c_str(), "T"), nullptr);
    vz_log_uninit(&ctx);
}

TEST(Log, ColoursOnlyOnATerminal)
{
    int master = -1, slave = -1;
    // A pseudo-terminal pair: stdout is pointed at the slave so that the logger sees a terminal,
    // and the output is read back from the master.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    vz_log_ctx_t ctx{};
    {
        vzt::StdoutTo redirect(slave);
        ASSERT_NE(vz_log_init(&ctx, nullptr, "C"), nullptr);
        vz_log(&ctx, LOG_LEVEL_WARN, "WRN", "[%s]w\n", "f");
        vz_log_raw(&ctx, LOG_LEVEL_ERROR, "r\n");
        vz_log_uninit(&ctx);
    }
    // Closing the slave lets reads on the master end, by returning 0 or an error, once the
    // buffered output is drained, instead of blocking.
    close(slave);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(master);
    // The terminal turns "\n" into "\r\n".
    EXPECT_EQ(got.rfind("\033[33;1m", 0), 0u) << got;
    EXPECT_NE(got.find("[WRN][f]w\r\n\033[0m"), std::string::npos) << got;
    EXPECT_NE(got.find("\033[31;1mr\r\n\033[0m"), std::string::npos) << got; // raw: colour, no prefix

    TempDir dir;
    // stdout_of captures into something other than a terminal, so no escape byte may appear.
    std::string plain = vzt::stdout_of([&] {
        ASSERT_NE(vz_log_init(&ctx, nullptr, "C"), nullptr);
        vz_log(&ctx, LOG_LEVEL_WARN, "WRN", "[%s]w\n", "f");
        vz_log_raw(&ctx, LOG_LEVEL_ERROR, "r\n");
        vz_log_uninit(&ctx);
    });
    EXPECT_EQ(plain.find('\033'), std::string::npos);
    // The raw line follows the warning directly and carries no prefix.
    EXPECT_NE(plain.find("\nr\n"), std::string::npos);
}

TEST(Log, RotationKeepsEveryLine)
{
    TempDir dir;
    std::string file = dir.file("r.log"), backup = dir.file("r.log.1");
    vz_log_ctx_t ctx{};
    ASSERT_NE(vz_log_init(&ctx, file.c_str(), "R"), nullptr);
    vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0);
    std::FILE *old = std::fopen(backup.c_str(), "wb"); // an older backup is replaced
    std::fputs("stale backup\n", old);
    std::fclose(old);
    vz_log_rotate_enable(&ctx, backup.c_str(), 1000);
    std::string line(99, 'x'); // with "\n": 100 bytes a line
    for (int i = 0; i < 15; i++) {
        std::string l = line;
        // The size of 4 writes three digits plus a NUL into l[3]. The next line overwrites that
        // NUL with 'x', so every line stays 99 characters; for example, i = 7 gives "007x...".
        std::snprintf(&l[0], 4, "%03d", i);
        l[3] = 'x';
        vz_log_raw(&ctx, LOG_LEVEL_INFO, "%s\n", l.c_str());
    }
    vz_log_uninit(&ctx);
    auto b = lines_of(read_file(backup));
    auto c = lines_of(read_file(file));
    // Line 10 is the first to end past byte 1000: it is written to the old file.
    ASSERT_EQ(b.size(), 11u);
    EXPECT_EQ(b.front().substr(0, 3), "000");
    EXPECT_EQ(b.back().substr(0, 3), "010");
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c.front().substr(0, 3), "011");
}

TEST(Log, FailedRenameKeepsAppendingToTheLog)
{
    TempDir dir;
    std::string file = dir.file("k.log");
    // The backup's directory does not exist, so every rename fails.
    std::string backup = dir.file("missing-dir/k.log.1");
    vz_log_ctx_t ctx{};
    vzt::stdout_of([&] {
        ASSERT_NE(vz_log_init(&ctx, file.c_str(), "K"), nullptr);
        vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0);
        // Each line is 36 bytes, so the fifth line brings the file to 180 bytes, past the 150-byte
        // limit. The rename tried there fails, and all five lines stay in the log.
        vz_log_rotate_enable(&ctx, backup.c_str(), 150);
        for (int i = 0; i < 5; i++)
            vz_log_raw(&ctx, LOG_LEVEL_INFO, "line %d of the log that must survive\n", i);
        vz_log_uninit(&ctx);
    });
    auto lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "line 0 of the log that must survive");
}

// A rename that keeps failing is tried again only once the file has grown
// by another limit: 100-byte lines and a limit of 1000 bytes give tries at
// 1100, 2200, ..., 9900 bytes (9), not one per line past the limit. And a
// failed rename leaves the older backup as it was: here the log file was
// moved away under the logger, so the rename finds nothing to move.
TEST(Log, FailedRenameIsRetriedPerLimitAndKeepsTheBackup)
{
    TempDir dir;
    std::string line(99, 'x'); // with "\n": 100 bytes a line
    {
        std::string file = dir.file("g.log"), backup = dir.file("missing-dir/g.log.1");
        vz_log_ctx_t ctx{};
        std::string out = vzt::stdout_of([&] {
            ASSERT_NE(vz_log_init(&ctx, file.c_str(), "G"), nullptr);
            vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0);
            vz_log_rotate_enable(&ctx, backup.c_str(), 1000);
            for (int i = 0; i < 100; i++)
                vz_log_raw(&ctx, LOG_LEVEL_INFO, "%s\n", line.c_str());
            vz_log_uninit(&ctx);
        });
        // Each failed try prints one "rename log to" message on stdout. Counting them gives the
        // number of tries.
        size_t tries = 0;
        for (size_t at = out.find("rename log to"); at != std::string::npos;
             at = out.find("rename log to", at + 1))
            tries++;
        EXPECT_EQ(tries, 9u) << out;
        // Every one of the 100 lines, 10000 bytes, is still in the log file.
        EXPECT_EQ(read_file(file).size(), 100u * 100u);
    }
    {
        std::string file = dir.file("b.log"), backup = dir.file("b.log.1");
        std::FILE *old = std::fopen(backup.c_str(), "wb");
        std::fputs("the previous backup\n", old);
        std::fclose(old);
        vz_log_ctx_t ctx{};
        vzt::stdout_of([&] {
            ASSERT_NE(vz_log_init(&ctx, file.c_str(), "B"), nullptr);
            vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0);
            vz_log_rotate_enable(&ctx, backup.c_str(), 1000);
            vz_log_raw(&ctx, LOG_LEVEL_INFO, "%s\n", line.c_str());
            // The logger's open file follows the file, not its name, so later lines land in
            // moved.log. After 11 lines, 1100 bytes, the limit is crossed and the rename of the
            // old name finds nothing to move.
            ASSERT_EQ(std::rename(file.c_str(), dir.file("moved.log").c_str()), 0);
            for (int i = 0; i < 10; i++)
                vz_log_raw(&ctx, LOG_LEVEL_INFO, "%s\n", line.c_str());
            vz_log_uninit(&ctx);
        });
        EXPECT_EQ(read_file(backup), "the previous backup\n");
        EXPECT_EQ(read_file(dir.file("moved.log")).size(), 1100u);
    }
}

TEST(Log, ReloadWithTruncateEmptiesTheFile)
{
    TempDir dir;
    std::string file = dir.file("t.log");
    vz_log_ctx_t ctx{};
    ASSERT_NE(vz_log_init(&ctx, file.c_str(), "T"), nullptr);
    vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0);
    vz_log_raw(&ctx, LOG_LEVEL_INFO, "before\n");
    // A reload without truncation keeps what is in the file, and later lines are appended to it.
    vz_log_reload(&ctx, 0);
    vz_log_raw(&ctx, LOG_LEVEL_INFO, "kept\n");
    vz_log_reload(&ctx, 0);
    EXPECT_EQ(read_file(file), "before\nkept\n");
    // A reload with truncation empties the file, so only the lines written after it remain.
    vz_log_reload(&ctx, 1);
    vz_log_raw(&ctx, LOG_LEVEL_INFO, "after\n");
    vz_log_uninit(&ctx);
    EXPECT_EQ(read_file(file), "after\n");
}

// Removes any earlier dump file, so that each call starts from an empty file. The console is set
// to NONE, and the function returns only what the file sink wrote.
std::string raw_text_of(TempDir &dir, void (*emit)(vz_log_ctx_t *))
{
    std::string file = dir.file("dump.log");
    std::remove(file.c_str());
    vz_log_ctx_t ctx{};
    vz_log_init(&ctx, file.c_str(), "H");
    vz_log_cfg(&ctx, 0, LOG_LEVEL_NONE, 0);
    emit(&ctx);
    vz_log_uninit(&ctx);
    return read_file(file);
}

TEST(Log, HexDumpRows)
{
    TempDir dir;
    std::string got = raw_text_of(dir, [](vz_log_ctx_t *c) {
        const char data[] = "0123456789abcdef\x01\x7f Z";
        vz_log_hex(c, LOG_LEVEL_INFO, data, 20, 0);
        // A zero length writes nothing, and neither does a null pointer with a nonzero length.
        vz_log_hex(c, LOG_LEVEL_INFO, data, 0, 0);
        vz_log_hex(c, LOG_LEVEL_INFO, nullptr, 4, 0);
    });
    std::string row0 = "0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66    0123456789abcdef\n";
    // A row shows 16 bytes. The short row pads each of its 12 missing bytes with three spaces and
    // its text column with 12 spaces. Bytes 0x01 and 0x7F print as '.'.
    std::string row1 = "0010: 01 7F 20 5A " + std::string(12 * 3, ' ') + "   .. Z" + std::string(12, ' ') + "\n";
    EXPECT_EQ(got, row0 + row1);
}

TEST(Log, MemoryAsString)
{
    static const uint8_t abc0[] = {'a', 'b', 'c', 0};
    struct Case {
        int line;
        const uint8_t *data;
        uint32_t len, text_size;
        std::string tail; // what follows "<address> "
    } cases[] = {
        {__LINE__, abc0, 4, 64, "\"abc...\"(len=4)"},
        {__LINE__, abc0, 3, 64, "\"abc\""},
    };
    for (const Case &k : cases) {
        TempDir dir;
        // The lambda must capture nothing to convert to the function pointer that raw_text_of
        // takes, so the current case is handed over through a static.
        static const Case *cur;
        cur = &k;
        std::string got = raw_text_of(dir, [](vz_log_ctx_t *c) {
            vz_log_memstr(c, LOG_LEVEL_INFO, cur->data, cur->len, cur->text_size, 0);
        });
        char addr[32];
        std::snprintf(addr, sizeof addr, "%p ", static_cast<const void *>(k.data));
        EXPECT_EQ(got, addr + k.tail) << "case at line " << k.line;
    }
    // Text size 1 logs an empty text; a tight buffer cuts the text without overrunning.
    TempDir dir;
    // A text size of 1 leaves room only for the terminator, so nothing is written.
    EXPECT_EQ(raw_text_of(dir, [](vz_log_ctx_t *c) { vz_log_memstr(c, LOG_LEVEL_INFO, "abc", 3, 1, 0); }), "");
    std::string cut = raw_text_of(dir, [](vz_log_ctx_t *c) {
        vz_log_memstr(c, LOG_LEVEL_INFO, "abcdefghijklmnopqrstuvwxyz", 26, 24, 0);
    });
    // A 24-byte buffer holds 23 characters and a terminator, so the whole output, address
    // included, is cut to 23 bytes.
    EXPECT_EQ(cut.size(), 23u);
    // A zero length writes nothing.
    EXPECT_EQ(raw_text_of(dir, [](vz_log_ctx_t *c) { vz_log_memstr(c, LOG_LEVEL_INFO, "abc", 0, 9, 0); }), "");
}

} // namespace
