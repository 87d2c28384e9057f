// Real temporary folders and files for the unit tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "pair_state.h"

namespace scratch {

namespace fs = std::filesystem;

inline std::string make_root() {
  std::string pattern = (fs::temp_directory_path() / "ensure-pair-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) abort();
  return pattern;
}

inline std::string folder(const std::string& root, const std::string& name) {
  fs::path path = fs::path(root) / name;
  fs::create_directories(path);
  return path.string();
}

inline void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void put_pair(const std::string& dir, const std::string& csk, const std::string& db) {
  put(dir + CSK_SUFFIX, csk);
  put(dir + DB_SUFFIX, db);
}

// Opens a file as the search does, from its folder; NO_FILE unless it is
// there.
inline os_file open_source(const std::string& path) {
  bool failed = false;
  pair_folder folder;
  std::string name = path.substr(path.rfind('/'));
  if (!open_pair_folder(path, false, &folder, &failed)) return NO_FILE;
  os_file file = open_regular_file(folder, name.c_str(), &failed);
  close_pair_folder(&folder);
  return file;
}

// Records dir as the run's destination, resolved as the search does.
inline void set_dest(const char* dir) {
  bool failed = false;
  g_dest_dir = dir;
  close_pair_folder(&g_dest_folder);
  open_pair_folder(std::string(dir) + CSK_SUFFIX, true, &g_dest_folder, &failed);
}

// Open descriptors, but for the one the process keeps on /proc once it
// has looked there.
inline int open_fds() {
  int count = 0;
  for (auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != "/proc") ++count;
  }
  return count;
}

inline void reset_run_state() {
  g_dest_dir = nullptr;
  g_dest_folder = pair_folder{};
  g_src_dir = nullptr;
  g_src_csk = NO_FILE;
  g_src_db = NO_FILE;
}

inline void close_sources() {
  if (g_src_csk != NO_FILE) close_file(g_src_csk);
  if (g_src_db != NO_FILE) close_file(g_src_db);
  close_pair_folder(&g_dest_folder);
  reset_run_state();
}

// The names of every entry in dir, sorted, each followed by a space.
inline std::string listing(const std::string& dir) {
  std::set<std::string> sorted;
  for (auto& entry : fs::directory_iterator(dir)) sorted.insert(entry.path().filename().string());
  std::string names;
  for (auto& name : sorted) names += name + " ";
  return names;
}

}  // namespace scratch
