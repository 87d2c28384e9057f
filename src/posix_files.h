// What the POSIX implementation files share: descriptor and name helpers.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "platform.h"

inline int fd_of(os_file file) { return static_cast<int>(file); }

// The name under which /proc reopens an open descriptor, whatever became
// of the name it was opened by.
inline std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// In a folder that is sticky and writable by others, a link is followed
// only when the caller or the folder's owner owns it: the rule the kernel
// applies under fs.protected_symlinks, whatever the machine sets.
bool may_follow(int folder, const struct stat& link);

// Resolves path one component at a time (its folder part in one call when
// no link lies on it), following links as the kernel would but under
// may_follow at every part. Returns a descriptor on the folder that holds
// the last part (O_PATH, or open for reading where asked) and sets *name to
// that part, which is not a link; *exists tells whether it was there.
// -1 with errno set when refused.
int walk_path(const std::string& path, std::string* name, bool* exists = nullptr,
              bool for_reading = false);

inline bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Waits a little before trying again what a FUSE driver refused while it
// was still busy (a name lost to a look while another run renames over it,
// a file not yet let go of after its close): longer each time, 1 ms, 2 ms,
// 4 ms and so on.
inline void pause_before_trying_again(int attempt) {
  struct timespec pause = {0, 1000000L << attempt};
  nanosleep(&pause, nullptr);  // cut short by a signal, it only looks sooner
}
