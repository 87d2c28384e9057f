// POSIX: the process, its messages, closing files and telling them apart.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform.h"
#include "posix_files.h"

const char SEPARATOR = '/';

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

namespace {

file_time time_from(const struct timespec& time) { return {time.tv_sec, time.tv_nsec}; }

}  // namespace

file_version version_from(const struct stat& info) {
  file_version version;
  version.volume = info.st_dev;
  version.id_low = info.st_ino;
  version.size = static_cast<std::uint64_t>(info.st_size);
  version.modified = time_from(info.st_mtim);
  version.changed = time_from(info.st_ctim);
  return version;
}

bool version_of(os_file file, file_version* version) {
  struct stat info;
  if (fstat(fd_of(file), &info) != 0) return false;
  *version = version_from(info);
  return true;
}

void write_error_unallocated(const char* const* parts, int count) {
  // There is nowhere left to report a failing standard error.
  for (int i = 0; i < count; ++i) (void)write_all(STDERR_FILENO, parts[i], strlen(parts[i]));
}

void write_error(const std::string& text) {
  // There is nowhere left to report a failing standard error.
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}
