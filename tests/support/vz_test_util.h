// Small helpers shared by the test binaries.
#ifndef VZ_TEST_UTIL_H
#define VZ_TEST_UTIL_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vzt {

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// How often s occurs in text.
inline size_t count_of(const std::string &text, const std::string &s)
{
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1))
        n++;
    return n;
}

// Bytes the process holds on the heap now (the sanitizers' allocator when
// one is linked in, else glibc's arenas and mapped blocks): growth across a
// call bounds what the call kept.
size_t heap_in_use();

// Caps this process's address space at what it maps now plus 'extra' bytes,
// so that an allocation far beyond that fails. False (nothing capped) under
// the sanitizers, which reserve more address space than any cap allows.
// Meant for a forked child (a death test).
bool cap_address_space(size_t extra);
bool file_exists(const std::string &path);

// Redirects standard output (fd 1) to 'fd' for its lifetime; stdio is
// flushed on both edges so nothing crosses over.
class StdoutTo {
public:
    explicit StdoutTo(int fd);
    ~StdoutTo();
    StdoutTo(const StdoutTo &) = delete;
    StdoutTo &operator=(const StdoutTo &) = delete;

private:
    int saved_;
};

// Runs 'body' with standard output sent to a file; what reached it.
std::string stdout_of(const std::function<void()> &body);

// Runs each body on a thread of its own, all let go together once every
// thread has started, and waits for them: bodies that each run a fixed
// number of calls then overlap whatever the machine's load.
void run_together(const std::vector<std::function<void()>> &bodies);

} // namespace vzt

#endif
