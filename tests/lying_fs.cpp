// A small FUSE file system whose files' sizes disagree with their reads, as
// a FUSE driver with direct I/O or a /proc-like file may, one whose
// modification time moves on with every read, and one whose time moves on
// once, when a read first reaches its second half (a file rewritten once
// while it is copied), and one that grows with every read and never ends
// (a file appended to faster than it is read). The tests mount it (as
// root, in a mount namespace of their own) and copy pairs out of it.
//
// Usage: lying_fs MOUNTPOINT [FUSE options]. Without -f it goes into the
// background once the mount is in place, so that the caller may use it
// as soon as the command returns; unmounting ends it.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// What each file's size says, what its reads give. Byte i of a file is
// (i * 131 + (i >> 12) + seed * 7) & 0xff. tests/support.py holds the
// same table.
enum class times {
  fixed,
  each_read,  // the modification time counts the reads served
  halfway,    // it moves on once, when a read first reaches the second half
  growing     // size and time move on with every read, and reads never end
};

struct lying_file {
  const char* path;
  off_t says, gives;
  int seed;
  times moves;
};

constexpr lying_file FILES[] = {
    {"/honest/korvane.csk", 5000, 5000, 1, times::fixed},
    {"/honest/korvane.db", 100000, 100000, 2, times::fixed},
    {"/less/korvane.csk", 0, 100000, 1, times::fixed},
    {"/less/korvane.db", 1000, 100000, 2, times::fixed},
    {"/more/korvane.csk", 5000, 5000, 1, times::fixed},
    {"/more/korvane.db", 100000, 40000, 2, times::fixed},
    {"/restless/korvane.csk", 5000, 5000, 1, times::fixed},
    {"/restless/korvane.db", 100000, 100000, 2, times::each_read},
    {"/once/korvane.csk", 5000, 5000, 1, times::fixed},
    {"/once/korvane.db", 100000, 100000, 2, times::halfway},
    {"/growing/korvane.csk", 5000, 5000, 1, times::fixed},
    {"/growing/korvane.db", 100000, off_t{1} << 40, 2, times::growing},
};
constexpr const char* FOLDERS[] = {"/honest", "/less", "/more", "/restless", "/once", "/growing"};
// How much a growing file's size says it grew with each read served.
constexpr off_t GROWTH = 1 << 16;
constexpr time_t EPOCH = 1000000000;

// Reads served of each file, and of its second half, by its place in FILES.
std::atomic<long> g_reads_served[sizeof FILES / sizeof FILES[0]];
std::atomic<long> g_late_reads_served[sizeof FILES / sizeof FILES[0]];

const lying_file* file_at(const char* path) {
  for (const lying_file& file : FILES)
    if (strcmp(file.path, path) == 0) return &file;
  return nullptr;
}

bool is_folder(const char* path) {
  if (strcmp(path, "/") == 0) return true;
  for (const char* folder : FOLDERS)
    if (strcmp(folder, path) == 0) return true;
  return false;
}

int get_attributes(const char* path, struct stat* info, fuse_file_info*) {
  memset(info, 0, sizeof *info);
  info->st_mtime = info->st_ctime = info->st_atime = EPOCH;
  if (is_folder(path)) {
    info->st_mode = S_IFDIR | 0755;
    info->st_nlink = 2;
    return 0;
  }
  const lying_file* file = file_at(path);
  if (file == nullptr) return -ENOENT;
  info->st_mode = S_IFREG | 0644;
  info->st_nlink = 1;
  info->st_size = file->says;
  info->st_blocks = (file->says + 511) / 512;
  long served = g_reads_served[file - FILES].load();
  bool late = g_late_reads_served[file - FILES].load() > 0;
  if (file->moves == times::each_read) info->st_mtime = info->st_ctime = EPOCH + served;
  if (file->moves == times::halfway) info->st_mtime = info->st_ctime = EPOCH + late;
  if (file->moves == times::growing) {
    info->st_size = file->says + served * GROWTH;
    info->st_blocks = (info->st_size + 511) / 512;
    info->st_mtime = info->st_ctime = EPOCH + served;
  }
  return 0;
}

int list_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                fuse_readdir_flags) {
  if (!is_folder(path)) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  std::string prefix = strcmp(path, "/") == 0 ? "/" : std::string(path) + "/";
  for (const char* folder : FOLDERS)
    if (prefix == "/") fill(buffer, folder + 1, nullptr, 0, fuse_fill_dir_flags{});
  for (const lying_file& file : FILES)
    if (prefix != "/" && strncmp(file.path, prefix.c_str(), prefix.size()) == 0)
      fill(buffer, file.path + prefix.size(), nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int open_file(const char* path, fuse_file_info* info) {
  if (file_at(path) == nullptr) return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  // The kernel then asks for every read, whatever the size it was told.
  info->direct_io = 1;
  return 0;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  const lying_file* file = file_at(path);
  if (file == nullptr) return -ENOENT;
  ++g_reads_served[file - FILES];
  if (offset + static_cast<off_t>(size) > file->gives / 2) ++g_late_reads_served[file - FILES];
  if (offset >= file->gives) return 0;
  size_t count = static_cast<size_t>(file->gives - offset) < size
                     ? static_cast<size_t>(file->gives - offset)
                     : size;
  for (size_t i = 0; i < count; ++i) {
    off_t at = offset + static_cast<off_t>(i);
    buffer[i] = static_cast<char>((at * 131 + (at >> 12) + file->seed * 7) & 0xff);
  }
  return static_cast<int>(count);
}

void* start(fuse_conn_info*, fuse_config* config) {
  // Every look asks the file system again, so that a size or time it gives
  // is never one the kernel kept from before.
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  fuse_operations operations{};
  operations.getattr = get_attributes;
  operations.readdir = list_folder;
  operations.open = open_file;
  operations.read = read_file;
  operations.init = start;
  return fuse_main(argc, argv, &operations, nullptr);
}
