// Windows: which file an open handle is, and whether two are one.
#include "windows_identity.h"

#include <cstring>

#include "platform.h"
#include "windows_calls.h"
#include "windows_files.h"

bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return WIN.file_information(handle, info) != 0;
}

file_id file_identity(HANDLE handle) {
  // The 128-bit identity where the system gives it (ReFS needs all of it;
  // Windows 8 and later), else the 64-bit file index.
  FILE_ID_INFO id{};
  if (WIN.file_information_ex(handle, FileIdInfo, &id, sizeof id))
    return make_file_id(id.VolumeSerialNumber, id.FileId.Identifier, sizeof id.FileId.Identifier);
  BY_HANDLE_FILE_INFORMATION info;
  if (!identity_of(handle, &info)) return NO_FILE_ID;
  // The index's two halves, high first, each as the system lays it out.
  unsigned char index[sizeof info.nFileIndexHigh + sizeof info.nFileIndexLow];
  std::memcpy(index, &info.nFileIndexHigh, sizeof info.nFileIndexHigh);
  std::memcpy(index + sizeof info.nFileIndexHigh, &info.nFileIndexLow, sizeof info.nFileIndexLow);
  return make_file_id(info.dwVolumeSerialNumber, index, sizeof index);
}

// Every write here replaces a name by a rename, never writing through it,
// and names are not followed, so a destination name that shares a
// source's file (a hard link) loses nothing when replaced: knowing that it
// is the same file only spares a copy. An identity that is zero or cannot
// be read (Windows 7 without FileIdInfo falls back to the file index, and
// some servers give none at all) so counts as another file, and *unknown
// is never set: refusing would leave such a destination incomplete for
// ever.
bool same_file(os_file a, os_file b, bool*) {
  // a is read first, so that the calls come in one order whatever the
  // compiler does with arguments.
  file_id first = file_identity(handle_of(a));
  file_id second = file_identity(handle_of(b));
  return one_file(first, second);
}
