#include "pair_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "pair_state.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

std::string every_byte_value() {
  std::string bytes;
  for (int round = 0; round < 3; ++round)
    for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes + "\x1a\r\n\r\r\n\n\xff";
}

class CopyStream : public ::testing::TestWithParam<std::string> {};

TEST_P(CopyStream, CopiesEveryByteExactly) {
  std::string root = scratch::make_root();
  scratch::put(root + "/in", GetParam());
  scratch::put(root + "/out", "longer old content that must not survive");
  os_file in = scratch::open_source(root + "/in");
  int out = open((root + "/out").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_NE(in, NO_FILE);
  EXPECT_EQ(copy_stream(in, out), copy_result::ok);
  close_file(in);
  close(out);
  EXPECT_EQ(scratch::get(root + "/out"), GetParam());
  fs::remove_all(root);
}

// Longer than several writeback steps, with every step's bytes distinct.
std::string many_steps() {
  std::string bytes(17 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Contents, CopyStream,
                         ::testing::Values(std::string(), std::string("\xff"), every_byte_value(),
                                           std::string(3 * 1024 * 1024 + 7, '\x1a'), many_steps()),
                         [](const auto& info) {
                           return "size_" + std::to_string(info.param.size());
                         });

// Holes at the start, in the middle and at the end survive the copy; the
// data between them is copied exactly.
TEST(CopyStreamSparse, KeepsHolesAndSize) {
  std::string root = scratch::make_root();
  const off_t size = off_t{64} << 20;
  int in = open((root + "/in").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(in, size), 0);
  ASSERT_EQ(pwrite(in, "first data", 10, off_t{3} << 20), 10);
  ASSERT_EQ(pwrite(in, "later data", 10, off_t{40} << 20), 10);
  close(in);
  os_file src = scratch::open_source(root + "/in");
  int out = open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(copy_stream(src, out), copy_result::ok);
  close_file(src);
  close(out);
  struct stat original, copy;
  stat((root + "/in").c_str(), &original);
  stat((root + "/out").c_str(), &copy);
  EXPECT_EQ(copy.st_size, size);
  EXPECT_LE(copy.st_blocks, original.st_blocks + 64);  // no hole filled in
  EXPECT_EQ(scratch::get(root + "/out"), scratch::get(root + "/in"));
  fs::remove_all(root);
}

// A /proc file says its size is 0 whatever its reads give: the copy reads
// it to its end, as a plain copy would.
TEST(CopyStreamSizes, ReadsASourceToItsEndWhateverItsSizeSays) {
  std::string root = scratch::make_root();
  struct stat info;
  ASSERT_EQ(stat("/proc/version", &info), 0);
  ASSERT_EQ(info.st_size, 0);
  os_file src = scratch::open_source("/proc/version");
  ASSERT_NE(src, NO_FILE);
  int out = open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(copy_stream(src, out), copy_result::ok);
  close_file(src);
  close(out);
  std::string copied = scratch::get(root + "/out");
  EXPECT_NE(copied, "");
  std::ifstream in("/proc/version", std::ios::binary);
  EXPECT_EQ(copied, std::string(std::istreambuf_iterator<char>(in), {}));
  fs::remove_all(root);
}

TEST(CopyStreamErrors, TellsAReadFailureFromAWriteFailure) {
  std::string root = scratch::make_root();
  scratch::put(root + "/in", "data");
  int unreadable = open(root.c_str(), O_RDONLY | O_DIRECTORY);  // read() fails: EISDIR
  int devnull = open("/dev/null", O_WRONLY);
  EXPECT_EQ(copy_stream(unreadable, devnull), copy_result::read_failed);
  os_file in = scratch::open_source(root + "/in");
  int full = open("/dev/full", O_WRONLY);  // every write fails: ENOSPC
  EXPECT_EQ(copy_stream(in, full), copy_result::write_failed);
  close(unreadable);
  close(devnull);
  close(full);
  close_file(in);
  fs::remove_all(root);
}

class WritePair : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch::reset_run_state();
    root = scratch::make_root();
    src = scratch::folder(root, "src");
    dest = scratch::folder(root, "dest");
    scratch::put_pair(src, "new csk", "new db");
  }
  void TearDown() override {
    scratch::close_sources();
    fs::remove_all(root);
  }

  // Opens the sources as the location would; returns write_pair's result.
  bool write(std::string* message = nullptr) {
    scratch::set_dest(dest.c_str());
    g_src_dir = src.c_str();
    g_src_csk = scratch::open_source(src + CSK_SUFFIX);
    g_src_db = scratch::open_source(src + DB_SUFFIX);
    testing::internal::CaptureStderr();
    bool written = write_pair();
    std::string printed = testing::internal::GetCapturedStderr();
    if (message) *message = printed;
    return written;
  }

  mode_t mode_of(const std::string& path) {
    struct stat info;
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  std::string root, src, dest;
};

TEST_F(WritePair, FillsAnEmptyDestinationLeavingNothingElse) {
  mode_t mask = umask(022);
  std::string message;
  EXPECT_TRUE(write(&message));
  umask(mask);
  EXPECT_EQ(message, "");
  EXPECT_EQ(scratch::get(dest + CSK_SUFFIX), "new csk");
  EXPECT_EQ(scratch::get(dest + DB_SUFFIX), "new db");
  EXPECT_EQ(mode_of(dest + CSK_SUFFIX), 0644u);
  EXPECT_EQ(scratch::listing(dest), "korvane.csk korvane.db ");
}

TEST_F(WritePair, ReplacedFileKeepsItsPermissions) {
  scratch::put(dest + DB_SUFFIX, "an old db that is longer than the new one");
  chmod((dest + DB_SUFFIX).c_str(), 0640);
  EXPECT_TRUE(write());
  EXPECT_EQ(scratch::get(dest + DB_SUFFIX), "new db");
  EXPECT_EQ(mode_of(dest + DB_SUFFIX), 0640u);
}

TEST_F(WritePair, NewFileTakesItsSourcesPermissionsLessTheUmask) {
  chmod((src + CSK_SUFFIX).c_str(), 0600);
  chmod((src + DB_SUFFIX).c_str(), 0664);
  mode_t mask = umask(022);
  EXPECT_TRUE(write());
  umask(mask);
  EXPECT_EQ(mode_of(dest + CSK_SUFFIX), 0600u);  // a private source stays private
  EXPECT_EQ(mode_of(dest + DB_SUFFIX), 0644u);
}

TEST_F(WritePair, SpecialBitsAreNeverCarriedOver) {
  scratch::put(dest + DB_SUFFIX, "old db");
  chmod((dest + DB_SUFFIX).c_str(), 06755);
  chmod((src + CSK_SUFFIX).c_str(), 04755);
  EXPECT_TRUE(write());
  EXPECT_EQ(mode_of(dest + DB_SUFFIX), 0755u);
  EXPECT_EQ(mode_of(dest + CSK_SUFFIX) & 07000, 0u);
}

TEST_F(WritePair, SymlinkStaysALinkAndItsTargetGetsTheContent) {
  std::string elsewhere = scratch::folder(root, "elsewhere");
  scratch::put(elsewhere + "/real.csk", "old");
  fs::create_symlink("../elsewhere/real.csk", dest + CSK_SUFFIX);
  EXPECT_TRUE(write());
  EXPECT_TRUE(fs::is_symlink(dest + CSK_SUFFIX));
  EXPECT_EQ(scratch::get(elsewhere + "/real.csk"), "new csk");
  EXPECT_EQ(scratch::listing(elsewhere), "real.csk ");
}

// Rewriting a source through a name that leads to it would gain nothing
// and, through a symbolic link, rename a new file over the source itself.
TEST_F(WritePair, ADestinationLinkedToItsOwnSourceIsLeftAsItIs) {
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove(dest + CSK_SUFFIX);
    fs::remove(dest + DB_SUFFIX);
    if (hard)
      fs::create_hard_link(src + DB_SUFFIX, dest + DB_SUFFIX);
    else
      fs::create_symlink(src + DB_SUFFIX, dest + DB_SUFFIX);
    struct stat before, after, named;
    ASSERT_EQ(stat((src + DB_SUFFIX).c_str(), &before), 0);
    EXPECT_TRUE(write());
    ASSERT_EQ(stat((src + DB_SUFFIX).c_str(), &after), 0);
    ASSERT_EQ(stat((dest + DB_SUFFIX).c_str(), &named), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(named.st_ino, before.st_ino);
    EXPECT_EQ(std::make_pair(after.st_ctim.tv_sec, after.st_ctim.tv_nsec),
              std::make_pair(before.st_ctim.tv_sec, before.st_ctim.tv_nsec));
    EXPECT_EQ(scratch::get(src + DB_SUFFIX), "new db");
    EXPECT_EQ(scratch::get(dest + CSK_SUFFIX), "new csk");
    scratch::close_sources();
  }
}

TEST_F(WritePair, MissingDestinationFolderNamesTheCskPath) {
  fs::remove(dest);
  std::string message;
  EXPECT_FALSE(write(&message));
  EXPECT_EQ(message, "Unable to open " + dest + "/korvane.csk for writing!");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(WritePair, DestinationNameThatIsAFolderRefusesBeforeAnythingChanges) {
  scratch::put(dest + CSK_SUFFIX, "old csk");
  fs::create_directory(dest + DB_SUFFIX);
  std::string message;
  EXPECT_FALSE(write(&message));
  EXPECT_EQ(message, "Unable to open " + dest + "/korvane.db for writing!");
  EXPECT_EQ(scratch::get(dest + CSK_SUFFIX), "old csk");
  EXPECT_EQ(scratch::listing(dest), "korvane.csk korvane.db ");  // no temporary left
}

TEST_F(WritePair, ReadFailureNamesTheSourceAndChangesNothing) {
  scratch::put(dest + CSK_SUFFIX, "old csk");
  scratch::set_dest(dest.c_str());
  g_src_dir = src.c_str();
  g_src_csk = scratch::open_source(src + CSK_SUFFIX);
  g_src_db = open(src.c_str(), O_RDONLY | O_DIRECTORY);  // reads fail
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_pair());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to read " + src + "/korvane.db!");
  EXPECT_EQ(scratch::get(dest + CSK_SUFFIX), "old csk");
  EXPECT_EQ(scratch::listing(dest), "korvane.csk ");
}

}  // namespace
