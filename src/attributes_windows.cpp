// Windows: carrying a replaced file's attributes, creation time, access
// rules and owner over to its replacement.
// windows.h (through windows_attributes.h) must come before every other
// Windows header.
// clang-format off
#include "windows_attributes.h"
#include <aclapi.h>
// clang-format on

#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows_calls.h"

namespace {

// What a replaced file's attributes carry over; a read-only file is never
// replaced, so that one never arises.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The errors of a file system that cannot keep a file's attributes or
// times at all, or not for this caller (a FAT driver refusing every
// change, a server refusing them to this user).
bool cannot_keep(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER;
}

// The old file's attributes and creation time, as rewriting it in place
// would have kept them. Where the file system refuses the change and the
// temporary has those attributes already, nothing is lost but the
// creation time, which no copy keeps, and the run goes on.
bool carry_basics(HANDLE existing, HANDLE temp) {
  FILE_BASIC_INFO old{}, kept{}, now{};  // zero times are left as they are
  if (!WIN.file_information_ex(existing, FileBasicInfo, &old, sizeof old)) return false;
  kept.CreationTime = old.CreationTime;
  kept.FileAttributes = old.FileAttributes & KEPT_ATTRIBUTES;
  if (kept.FileAttributes == 0) kept.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (WIN.set_file_information(temp, FileBasicInfo, &kept, sizeof kept)) return true;
  return cannot_keep(GetLastError()) &&
         WIN.file_information_ex(temp, FileBasicInfo, &now, sizeof now) &&
         (now.FileAttributes & KEPT_ATTRIBUTES) == (old.FileAttributes & KEPT_ATTRIBUTES);
}

// The security descriptor of handle: owner, group and DACL. Null on failure.
PSECURITY_DESCRIPTOR security_of(HANDLE handle, PSID* owner, PSID* group, PACL* dacl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_INFORMATION parts =
      DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
  if (WIN.get_security(handle, SE_FILE_OBJECT, parts, owner, group, dacl, nullptr, &descriptor) !=
      ERROR_SUCCESS)
    return nullptr;
  return descriptor;
}

bool same_dacl(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

bool has_own_rules(PSECURITY_DESCRIPTOR descriptor, PACL dacl) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return true;
  // No DACL at all grants everyone everything, which no folder passes on.
  if (dacl == nullptr || (control & SE_DACL_PROTECTED)) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return true;
    if (!(static_cast<ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE)) return true;
  }
  return false;
}

// The owner this process gives the files it creates. False on failure.
bool owner_of_new_files(std::vector<unsigned char>* owner) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenOwner, nullptr, 0, &size);  // asks only for the size
  owner->resize(size);
  bool got = size > 0 && GetTokenInformation(token, TokenOwner, owner->data(), size, &size);
  CloseHandle(token);  // only read through
  return got;
}

// Reads what the old file has to carry. False when its security cannot be
// read: then it cannot be carried, and the run fails.
bool carry_from(PSECURITY_DESCRIPTOR old, PSID owner, PACL dacl, rules_to_carry* carry) {
  std::vector<unsigned char> ours;
  if (!owner_of_new_files(&ours)) return false;
  carry->dacl = has_own_rules(old, dacl);
  carry->owner = !EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(ours.data())->Owner);
  return true;
}

// Sets the old file's DACL on the temporary, unless the temporary already
// has that very list.
bool carry_dacl(PSECURITY_DESCRIPTOR old, PACL dacl, HANDLE temp) {
  PSID unused_owner = nullptr, unused_group = nullptr;
  PACL given = nullptr;
  PSECURITY_DESCRIPTOR now = security_of(temp, &unused_owner, &unused_group, &given);
  SECURITY_DESCRIPTOR_CONTROL control = 0, control_now = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(old, &control, &revision)) {
    LocalFree(now);
    return false;
  }
  bool same = now != nullptr && GetSecurityDescriptorControl(now, &control_now, &revision) &&
              !((control ^ control_now) & SE_DACL_PROTECTED) && same_dacl(dacl, given);
  LocalFree(now);
  if (same) return true;
  SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED)
                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                         : UNPROTECTED_DACL_SECURITY_INFORMATION;
  return WIN.set_security(temp, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr,
                          nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

// Who may use the file must not widen or narrow behind the caller's back,
// so a DACL of the file's own that cannot be carried over fails the run,
// as does any DACL where the temporary was made private. One the file only
// inherited is its folder's, which a temporary made with its folder's
// rules inherited as the old file did. Only a privileged caller may hand
// the file back to another owner; anyone else keeps it as their own, as
// rewriting it would.
bool carry_security(HANDLE existing, HANDLE temp, bool made_private) {
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR old = security_of(existing, &owner, &group, &dacl);
  if (old == nullptr) return false;
  rules_to_carry carry;
  bool carried = carry_from(old, owner, dacl, &carry) &&
                 (!(carry.dacl || made_private) || carry_dacl(old, dacl, temp));
  // Refused where this caller may not set another owner: ignored on purpose.
  if (carried && carry.owner)
    WIN.set_security(temp, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                     owner, group, nullptr, nullptr);
  LocalFree(old);
  return carried;
}

}  // namespace

bool what_to_carry(HANDLE existing, rules_to_carry* carry) {
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR old = security_of(existing, &owner, &group, &dacl);
  if (old == nullptr) return false;
  bool known = carry_from(old, owner, dacl, carry);
  LocalFree(old);
  return known;
}

PSECURITY_DESCRIPTOR caller_only_rules() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // asks only for the size
  std::vector<unsigned char> user(size);
  bool got = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);  // only read through
  LPWSTR sid = nullptr;
  if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
    return nullptr;
  // Protected, so that nothing the folder passes on widens them.
  std::wstring text = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR rules = nullptr;
  if (!WIN.make_descriptor(text.c_str(), SDDL_REVISION_1, &rules, nullptr)) return nullptr;
  return rules;
}

bool carry_attributes(HANDLE existing, HANDLE temp, bool made_private) {
  return carry_basics(existing, temp) && carry_security(existing, temp, made_private);
}
