/*
 * Runs find_source_pair and dest_has_pair against real temporary folders and checks which folder
 * wins, what gets opened and how many descriptors stay open. The first folder given to search is
 * the destination, and the rest are candidates in order of preference. Results come back through
 * globals such as g_src_dir and g_src_csk, so the fixture resets them before each test and closes
 * what they hold afterwards.
 */
#include "pair_location.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ostream>
#include <vector>

#include "pair_state.h"
#include "scratch.h"

namespace {

class PairLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch::reset_run_state();
    root = scratch::make_root();
  }
  void TearDown() override {
    // Must come before the next SetUp, whose reset overwrites the descriptors in the globals
    // without closing them.
    scratch::close_sources();
    std::filesystem::remove_all(root);
  }

  // Runs the search; returns the folder whose pair was chosen, or "".
  std::string search(std::vector<std::string> folders) {
    args = {"ensure-pair"};
    args.insert(args.end(), folders.begin(), folders.end());
    argv.clear();
    // Pointers are taken only once args is complete, since growing the vector can move the strings
    // and their bytes.
    for (auto& arg : args) argv.push_back(arg.data());
    find_source_pair(static_cast<int>(argv.size()), argv.data());
    return have_source_pair() ? std::string(g_src_dir) : std::string();
  }

  std::string root;
  // Members and not locals of search, so that a pointer into them kept in g_dest_dir or g_src_dir
  // outlives the call.
  std::vector<std::string> args;
  std::vector<char*> argv;
};

// How often the folder at path, or a file in it, is opened from now on
// (inotify sees every open); -1 where it cannot be watched.
int watch_opens(const std::string& path) {
  // Nonblocking, so that the read in opens_seen fails on an empty queue and does not hang. The
  // caller closes the descriptor.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, path.c_str(), IN_OPEN) < 0) {
    close(watch);
    return -1;
  }
  return watch;
}

// Drains the queue, so a second call would count only later opens.
int opens_seen(int watch) {
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;)
    for (char* at = events; at < events + got;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      // The mask is tested because the kernel can queue events nobody asked for, such as a queue
      // overflow.
      opens += (event->mask & IN_OPEN) != 0;
      // Records vary in length: the name's padded size follows the fixed 16 bytes, so a len of 16
      // advances by 32, and a len of 0 (the watched folder itself) by 16.
      at += sizeof(inotify_event) + event->len;
    }
  return opens;
}

TEST_F(PairLocation, DestinationHoldingBothIsLeftAloneAndNoCandidateIsOpened) {
  std::string dest = scratch::folder(root, "dest");
  scratch::put_pair(dest, "c", "d");
  std::string cand = scratch::folder(root, "cand");
  scratch::put_pair(cand, "C", "D");
  // Watched only after put_pair, whose own writes would otherwise count as opens.
  int watch = watch_opens(cand);
  ASSERT_GE(watch, 0);
  EXPECT_EQ(search({dest, cand}), "");
  EXPECT_STREQ(g_dest_dir, dest.c_str());
  EXPECT_EQ(opens_seen(watch), 0);
  close(watch);
}

TEST_F(PairLocation, FirstCandidateHoldingBothWins) {
  std::string dest = scratch::folder(root, "dest");
  // Half a pair in the destination must not stop the search.
  scratch::put(dest + DB_SUFFIX, "old db");
  std::string only_csk = scratch::folder(root, "one");
  scratch::put(only_csk + CSK_SUFFIX, "x");
  std::string second = scratch::folder(root, "two");
  scratch::put_pair(second, "", "");  // empty files count as present
  std::string third = scratch::folder(root, "three");
  scratch::put_pair(third, "c3", "d3");
  EXPECT_EQ(search({dest, root + "/missing", only_csk, second, third}), second);
}

// Each row puts something that is not a regular file where one file of the
// pair should be; the candidate must be passed over without blocking.
struct OddEntry {
  // Also becomes the test's name suffix, so only letters, digits and underscores will do.
  const char* name;
  void (*make)(const std::string& path);
};

void PrintTo(const OddEntry& entry, std::ostream* out) { *out << entry.name; }

void make_folder(const std::string& path) { std::filesystem::create_directory(path); }
// An ASSERT leaves only this function, so callers wrap make in ASSERT_NO_FATAL_FAILURE to stop the
// test as well.
void make_fifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }
void make_dangling_link(const std::string& path) {
  std::filesystem::create_symlink(path + ".nowhere", path);
}
void make_link_to_folder(const std::string& path) {
  std::filesystem::create_directory(path + ".d");
  std::filesystem::create_symlink(path + ".d", path);
}
void make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, which keeps one zero byte of the cleared addr as terminator: with a 108-byte
  // sun_path, 107 characters still fit.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the socket leaves its entry in the folder, which is what the test needs.
  close(fd);
}

class OddEntries : public PairLocation, public ::testing::WithParamInterface<OddEntry> {};

TEST_P(OddEntries, DoNotCountAsFilesOfThePair) {
  std::string dest = scratch::folder(root, "d");
  std::string odd = scratch::folder(root, "o");
  // The other half is a regular file, so only the odd entry can disqualify this folder.
  scratch::put(odd + CSK_SUFFIX, "c");
  ASSERT_NO_FATAL_FAILURE(GetParam().make(odd + DB_SUFFIX));
  std::string good = scratch::folder(root, "g");
  scratch::put_pair(good, "c", "d");
  EXPECT_EQ(search({dest, odd, good}), good);
  // The same entry in the destination means the destination lacks the pair.
  ASSERT_NO_FATAL_FAILURE(GetParam().make(dest + CSK_SUFFIX));
  // The roles are swapped here: the database is regular and the odd entry stands in for the csk
  // file.
  scratch::put(dest + DB_SUFFIX, "d");
  g_dest_dir = dest.c_str();
  EXPECT_EQ(dest_has_pair(), pair_look::lacks);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddEntries,
                         ::testing::Values(OddEntry{"folder", make_folder},
                                           OddEntry{"fifo", make_fifo},
                                           OddEntry{"dangling_link", make_dangling_link},
                                           OddEntry{"link_to_folder", make_link_to_folder},
                                           OddEntry{"socket", make_socket}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairLocation, SymlinksToRegularFilesCount) {
  std::string real = scratch::folder(root, "real");
  scratch::put_pair(real, "c", "d");
  std::string linked = scratch::folder(root, "linked");
  std::filesystem::create_symlink(real + CSK_SUFFIX, linked + CSK_SUFFIX);
  std::filesystem::create_symlink(real + DB_SUFFIX, linked + DB_SUFFIX);
  EXPECT_EQ(search({scratch::folder(root, "dest"), linked}), linked);
}

TEST_F(PairLocation, ThousandsOfHalfCandidatesLeakNoDescriptor) {
  std::string half = scratch::folder(root, "half");
  scratch::put(half + CSK_SUFFIX, "c");
  std::string good = scratch::folder(root, "good");
  scratch::put_pair(good, "c", "d");
  std::vector<std::string> folders = {scratch::folder(root, "dest")};
  // With one descriptor leaked per candidate, 5000 of them would exceed a common soft limit of
  // 1024 before good is reached.
  folders.insert(folders.end(), 5000, half);
  folders.push_back(good);
  int before = scratch::open_fds();
  EXPECT_EQ(search(folders), good);
  EXPECT_EQ(scratch::open_fds(), before + 3);  // the chosen pair, and the destination
}

TEST_F(PairLocation, NoCandidateHoldingThePairLeavesNothingOpen) {
  std::string dest = scratch::folder(root, "dest");
  std::string half = scratch::folder(root, "half");
  scratch::put(half + DB_SUFFIX, "d");
  int before = scratch::open_fds();
  // The destination comes again as a candidate and, still empty, must not be chosen.
  EXPECT_EQ(search({dest, half, dest}), "");
  EXPECT_EQ(scratch::open_fds(), before + 1);  // the destination, which the run keeps
  EXPECT_EQ(g_src_csk, NO_FILE);
  EXPECT_EQ(g_src_db, NO_FILE);
}

TEST_F(PairLocation, AFailedLookIsNotAMissingFile) {
  std::string dest = scratch::folder(root, "dest");
  scratch::put_pair(dest, "c", "d");
  // Opens the destination folder while descriptors can still be had, so that the failure below
  // falls on the file inside it.
  scratch::set_dest(dest.c_str());
  // With no descriptor left, every open fails for want of one (EMFILE).
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit none = saved;
  // Lowering the soft limit refuses new descriptors but leaves open ones usable. The hard limit is
  // untouched, so the old value can be restored.
  none.rlim_cur = 0;
  // Capturing needs a temporary file, so it starts before the limit drops and is read back after
  // the limit is restored.
  testing::internal::CaptureStderr();
  setrlimit(RLIMIT_NOFILE, &none);
  pair_look look = dest_has_pair();
  setrlimit(RLIMIT_NOFILE, &saved);
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(look, pair_look::failed);
  // The whole text is compared, so a second message about the database file would fail the test
  // too.
  EXPECT_EQ(message, "Unable to read " + dest + "/korvane.csk!");
}

}  // namespace
