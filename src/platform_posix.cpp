// POSIX: the process, its messages, closing files and telling them apart.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "pair_state.h"
#include "platform.h"
#include "posix_files.h"

const char CSK_SUFFIX[] = "/korvane.csk";
const char DB_SUFFIX[] = "/korvane.db";

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// "//" at the start names the root as "/" does on Linux.
bool separator_doubling_changes(const char*) { return false; }

char** platform_start(int*, char** argv) {
  // A closed standard error or a file-size limit must fail the write that
  // meets it, which is reported, not kill the run half way.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return argv;
}

void close_file(os_file file) {
  // Nothing was written through this descriptor that close could lose, or
  // what was written is being thrown away.
  close(fd_of(file));
}

bool same_file(os_file a, os_file b, bool* unknown) {
  struct stat first, second;
  if (fstat(fd_of(a), &first) == 0 && fstat(fd_of(b), &second) == 0)
    return same_inode(first, second);
  if (unknown) *unknown = true;
  return false;
}

file_version version_from(const struct stat& info) {
  constexpr std::int64_t NANO = 1000000000;
  file_version version;
  version.volume = info.st_dev;
  version.id_low = info.st_ino;
  version.size = static_cast<std::uint64_t>(info.st_size);
  version.modified = info.st_mtim.tv_sec * NANO + info.st_mtim.tv_nsec;
  version.changed = info.st_ctim.tv_sec * NANO + info.st_ctim.tv_nsec;
  return version;
}

bool version_of(os_file file, file_version* version) {
  struct stat info;
  if (fstat(fd_of(file), &info) != 0) return false;
  *version = version_from(info);
  return true;
}

void write_error(const std::string& text) {
  // There is nowhere left to report a failing standard error.
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}
