#include "pair_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "pair_state.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// Each case is given by its size and its bytes made when it runs: listing
// the tests prints every parameter, and megabytes of them would cost each
// test process more than its test.
struct SizedBytes {
  size_t size;
  char (*byte_at)(size_t offset);
};

std::string bytes_of(const SizedBytes& bytes) {
  std::string made(bytes.size, '\0');
  for (size_t offset = 0; offset < made.size(); ++offset) made[offset] = bytes.byte_at(offset);
  return made;
}

char all_ones(size_t) { return '\xff'; }

// Every byte value three times, then what a text-mode copy would change.
char every_byte_value(size_t offset) {
  static const char text_mode[] = "\x1a\r\n\r\r\n\n\xff";
  if (offset < 768) return static_cast<char>(offset & 0xff);
  return text_mode[(offset - 768) % (sizeof text_mode - 1)];
}

char end_of_file_mark(size_t) { return '\x1a'; }

// Longer than several writeback steps, with every step's bytes distinct.
char many_steps(size_t offset) { return static_cast<char>((offset * 7 + offset / 4093) & 0xff); }

void PrintTo(const SizedBytes& bytes, std::ostream* out) { *out << bytes.size << " bytes"; }

// Compares byte strings too long for GoogleTest to print or diff (its
// diff of megabytes outgrows the memory): says where they part.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  auto parted = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (parted.first == got.end() && parted.second == want.end())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << got.size() << " bytes where " << want.size() << " were expected, the first "
         << (parted.first - got.begin()) << " alike";
}

class CopyStream : public ::testing::TestWithParam<SizedBytes> {};

TEST_P(CopyStream, CopiesEveryByteExactly) {
  std::string root = scratch::make_root();
  std::string bytes = bytes_of(GetParam());
  scratch::put(root + "/in", bytes);
  scratch::put(root + "/out", "longer old content that must not survive");
  os_file in = scratch::open_source(root + "/in");
  int out = open((root + "/out").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_NE(in, NO_FILE);
  EXPECT_EQ(copy_stream(in, out), copy_result::ok);
  close_file(in);
  close(out);
  EXPECT_TRUE(same_bytes(scratch::get(root + "/out"), bytes));
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Contents, CopyStream,
                         ::testing::Values(SizedBytes{0, all_ones}, SizedBytes{1, all_ones},
                                           SizedBytes{776, every_byte_value},
                                           SizedBytes{(size_t{3} << 20) + 7, end_of_file_mark},
                                           SizedBytes{(size_t{17} << 20) + 7, many_steps}),
                         [](const auto& info) {
                           return "size_" + std::to_string(info.param.size);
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
  EXPECT_TRUE(same_bytes(scratch::get(root + "/out"), scratch::get(root + "/in")));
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
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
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

// Who may use a file the run writes: a new one as cp makes it from its
// source, a replaced one as it was; a special bit never. Each row sets up
// one file of the pair; the other comes new from a 0644 source, so that a
// mode taken from the wrong file shows.
constexpr mode_t NO_OLD_FILE = static_cast<mode_t>(-1);

struct ModeCase {
  const char* name;
  const char* suffix;
  mode_t source;
  mode_t existing;  // the destination's file before the run, or NO_OLD_FILE
  mode_t umask;
  mode_t expected;
};

void PrintTo(const ModeCase& row, std::ostream* out) { *out << row.name; }

class WriteModes : public WritePair, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(WriteModes, FollowTheSourceOrTheReplacedFile) {
  const ModeCase& row = GetParam();
  const std::string other = row.suffix == CSK_SUFFIX ? DB_SUFFIX : CSK_SUFFIX;
  ASSERT_EQ(chmod((src + other).c_str(), 0644), 0);
  ASSERT_EQ(chmod((src + row.suffix).c_str(), row.source), 0);
  if (row.existing != NO_OLD_FILE) {
    scratch::put(dest + row.suffix, "an old file that is longer than the new one");
    ASSERT_EQ(chmod((dest + row.suffix).c_str(), row.existing), 0);
  }
  mode_t mask = umask(row.umask);
  bool written = write();
  umask(mask);
  EXPECT_TRUE(written);
  EXPECT_EQ(mode_of(dest + row.suffix), row.expected);
  EXPECT_EQ(mode_of(dest + other), 0644 & ~row.umask);
  EXPECT_EQ(scratch::get(dest + CSK_SUFFIX), "new csk");
  EXPECT_EQ(scratch::get(dest + DB_SUFFIX), "new db");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WriteModes,
    ::testing::Values(
        ModeCase{"new_file_takes_its_sources_mode_less_the_umask", DB_SUFFIX, 0666, NO_OLD_FILE,
                 002, 0664},
        ModeCase{"private_source_stays_private", CSK_SUFFIX, 0600, NO_OLD_FILE, 022, 0600},
        ModeCase{"new_file_drops_special_bits", CSK_SUFFIX, 04755, NO_OLD_FILE, 022, 0755},
        ModeCase{"replaced_file_keeps_its_mode", DB_SUFFIX, 0644, 0640, 022, 0640},
        ModeCase{"replaced_file_ignores_the_umask", DB_SUFFIX, 0644, 0664, 077, 0664},
        ModeCase{"replaced_file_drops_special_bits", DB_SUFFIX, 0644, 06755, 022, 0755}),
    [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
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
