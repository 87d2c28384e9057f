// Windows: copying a file's data, and telling whether a file changed
// while it was read.
#include <cstdint>

#include "platform.h"
#include "windows_calls.h"
#include "windows_files.h"
#include "windows_identity.h"

copy_result copy_file_data(os_file src, os_file dst) {
  static char buffer[256 * 1024];
  LARGE_INTEGER size, start{};
  // A copy made again starts from the beginning.
  file_version began, now;
  if (!SetFilePointerEx(handle_of(src), start, nullptr, FILE_BEGIN) ||
      !GetFileSizeEx(handle_of(src), &size) || !version_of(src, &began))
    return copy_result::read_failed;
  // Read to the end whatever the size says; an end before it is a source
  // that shrank or lies, never a shorter copy.
  for (LONGLONG copied = 0;;) {
    DWORD got = 0;
    if (!WIN.read_file(handle_of(src), buffer, sizeof buffer, &got, nullptr))
      return copy_result::read_failed;
    if (got == 0) return copied < size.QuadPart ? copy_result::read_failed : copy_result::ok;
    copied += got;
    // Past its size, a source that keeps growing would be read until the
    // destination is full: a change met there makes the copy again.
    if (copied > size.QuadPart && (!version_of(src, &now) || now != began))
      return copy_result::read_failed;
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!WIN.write_file(handle_of(dst), buffer + done, got - done, &wrote, nullptr) || wrote == 0)
        return copy_result::write_failed;
      done += wrote;
    }
  }
}

bool version_of(os_file file, file_version* version) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!identity_of(handle_of(file), &info)) return false;
  version->volume = info.dwVolumeSerialNumber;
  version->id_high = info.nFileIndexHigh;
  version->id_low = info.nFileIndexLow;
  version->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // A FILETIME counts 100-nanosecond steps.
  std::uint64_t steps = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                        info.ftLastWriteTime.dwLowDateTime;
  version->modified.seconds = static_cast<std::int64_t>(steps / 10000000);
  version->modified.nanoseconds = static_cast<std::int64_t>(steps % 10000000) * 100;
  return true;
}
