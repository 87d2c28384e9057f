// What the POSIX implementation files share: file times read whole, and
// pauses that are valid whatever the number of tries.
#include "posix_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;

TEST(VersionOf, KeepsTimesPastWhatNanosecondsInSixtyFourBitsHold) {
  // 2262 is where nanoseconds since 1970 leave a signed 64-bit count; a
  // user may date a file far later, and its time must read back whole.
  std::string root = scratch::make_root();
  std::string path = root + "/korvane.db";
  scratch::put(path, "db");
  struct timespec times[2] = {{0, UTIME_OMIT}, {10000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  file_version version;
  ASSERT_TRUE(version_of(fd, &version));
  EXPECT_EQ(version.modified.seconds, 10000000000);
  EXPECT_EQ(version.modified.nanoseconds, 123456789);
  // A second's difference alone, or a nanosecond's, is a change.
  for (struct timespec other :
       {timespec{10000000001, 123456789}, timespec{10000000000, 123456788}}) {
    times[1] = other;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    file_version now;
    ASSERT_TRUE(version_of(fd, &now));
    EXPECT_NE(now, version);
  }
  close(fd);
  fs::remove_all(root);
}

TEST(PauseFor, DoublesFromAMillisecondAndStaysValidForAnyTry) {
  EXPECT_EQ(pause_for(0).tv_nsec, 1000000);
  EXPECT_EQ(pause_for(3).tv_nsec, 8000000);
  for (int attempt = 0; attempt <= 1000; ++attempt) {
    struct timespec pause = pause_for(attempt);
    EXPECT_GE(pause.tv_nsec, 0) << attempt;
    EXPECT_LT(pause.tv_nsec, 1000000000) << attempt;
    EXPECT_LE(pause.tv_sec, 1) << attempt;
  }
}

}  // namespace
