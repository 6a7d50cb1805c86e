// The read window's one primitive, window_read_ahead, against the bytes of
// a file: at least `min` bytes wherever the file holds them (from a window
// that holds them already, after a fill ahead of it, after a fill behind
// it), what is left at the end of the file, nothing past it, and a failed
// read told from the end of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fileio.h"
#include "harness.h"

namespace {

// The file's bytes: each one its offset's low byte mixed with its high one,
// so that a read from the wrong place shows.
std::string file_bytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i ^ (i >> 8)) & 0xFF);
    return bytes;
}

// One read in a sequence over the same window, and what it must give.
struct ReadStep {
    uint64_t offset;
    size_t min;
    uint64_t available_at_least;  // and exactly this when `exact`
    bool exact;
};

TEST(ReadWindow, ReadAheadGivesTheFileBytesWhereverTheWindowStands) {
    th::ScratchDir dir;
    // Three windows' worth, so that reads move the window ahead and back.
    const size_t size = 3 * READ_WINDOW_SIZE + 100;
    const std::string bytes = file_bytes(size);
    th::write_file(dir / "f", bytes);
    int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TReadWindow w;
    window_open(w, fd, size);
    const ReadStep steps[] = {
        {0, 512, 512, false},                       // the first fill
        {600, 16, 16, false},                       // within the window
        {2 * READ_WINDOW_SIZE + 7, 60, 60, false},  // far ahead
        {READ_WINDOW_SIZE + 3, 16, 16, false},      // behind the window
        {READ_WINDOW_SIZE - 8, 16, 16, false},      // across its start
        {size - 10, 16, 10, true},                  // the end of the file
        {size, 16, 0, true},                        // at the end
        {size + 1000, 16, 0, true},                 // past it
        {3 * READ_WINDOW_SIZE, 100, 100, false},    // the last bytes whole
    };
    for (const ReadStep& step : steps) {
        SCOPED_TRACE("offset " + std::to_string(step.offset));
        TReadAhead ahead = window_read_ahead(w, step.offset, step.min);
        EXPECT_EQ(ahead.error, 0);
        if (step.exact) EXPECT_EQ(ahead.available, step.available_at_least);
        else EXPECT_GE(ahead.available, step.available_at_least);
        EXPECT_LE(ahead.available, size > step.offset ? size - step.offset : 0);
        EXPECT_EQ(ahead.bytes == nullptr, ahead.available == 0);
        if (ahead.available > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ahead.bytes),
                                  static_cast<size_t>(ahead.available)),
                      bytes.substr(static_cast<size_t>(step.offset),
                                   static_cast<size_t>(ahead.available)));
        }
    }
    close(fd);
}

// A file shorter than it was when the window was set over it ends early:
// the bytes that are there, and no error.
TEST(ReadWindow, AFileThatShrankEndsWithoutAnError) {
    th::ScratchDir dir;
    const std::string bytes = file_bytes(1000);
    th::write_file(dir / "f", bytes);
    int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TReadWindow w;
    window_open(w, fd, 5000);
    TReadAhead ahead = window_read_ahead(w, 990, 100);
    EXPECT_EQ(ahead.error, 0);
    EXPECT_EQ(ahead.available, 10u);
    close(fd);
}

// A read that fails is told apart from the end of the file by its error.
TEST(ReadWindow, AFailedReadGivesItsError) {
    TReadWindow w;
    window_open(w, -1, 1000);
    TReadAhead ahead = window_read_ahead(w, 0, 16);
    EXPECT_EQ(ahead.error, EBADF);
    EXPECT_EQ(ahead.available, 0u);
    EXPECT_EQ(ahead.bytes, nullptr);
}

}  // namespace
