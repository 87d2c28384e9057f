// What the Windows tests do from inside Windows (under Wine):
//   hold PATH            holds PATH open sharing nothing, as a running
//                        application may, until standard input ends; says
//                        "held" once it holds it
//   attributes PATH [X]  sets PATH's attributes to hex X, then prints them
//   open-to-all PATH     gives PATH a protected DACL granting everyone all
//   resources EXE        prints EXE's version strings and its manifest
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

int hold(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(file);
  return 0;
}

int attributes(const wchar_t* path, const wchar_t* value) {
  if (value && !SetFileAttributesW(path, std::wcstoul(value, nullptr, 16))) return 1;
  DWORD now = GetFileAttributesW(path);
  if (now == INVALID_FILE_ATTRIBUTES) return 1;
  std::printf("%lx\n", now);
  return 0;
}

int open_to_all(const wchar_t* path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return 1;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(path), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return set == ERROR_SUCCESS ? 0 : 1;
}

void print_version_string(const std::vector<char>& info, const wchar_t* name) {
  wchar_t key[128];
  std::swprintf(key, 128, L"\\StringFileInfo\\040904B0\\%ls", name);
  wchar_t* value = nullptr;
  UINT size = 0;
  if (VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &size) && size)
    std::printf("%ls=%ls\n", name, value);
}

int resources(const wchar_t* exe) {
  DWORD size = GetFileVersionInfoSizeW(exe, nullptr);
  std::vector<char> info(size);
  if (size == 0 || !GetFileVersionInfoW(exe, 0, size, info.data())) return 1;
  for (const wchar_t* name :
       {L"FileVersion", L"ProductVersion", L"FileDescription", L"OriginalFilename"})
    print_version_string(info, name);
  HMODULE module = LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC found = module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  if (!loaded) return 1;
  std::fwrite(LockResource(loaded), 1, SizeofResource(module, found), stdout);
  return 0;
}

int show_dacl(const wchar_t* path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return 1;
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  std::printf("%ls\n", text ? text : L"?");
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring command = argc > 2 ? argv[1] : L"";
  if (command == L"hold") return hold(argv[2]);
  if (command == L"attributes") return attributes(argv[2], argc > 3 ? argv[3] : nullptr);
  if (command == L"open-to-all") return open_to_all(argv[2]);
  if (command == L"resources") return resources(argv[2]);
  if (command == L"dacl") return show_dacl(argv[2]);
  return 2;
}
