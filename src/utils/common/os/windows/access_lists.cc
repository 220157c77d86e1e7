/*
 * Judges who besides the owner can reach a file through its Windows access list. FileSecurity
 * fetches the owner and the list, processUserSid() gives the process's own account, and
 * othersGranted() takes these and walks the entries, using the helpers to find each trustee and to
 * pass over the accepted ones. The SID strings it returns can go to accountName() for display. The
 * pointers from FileSecurity lead into its descriptor, so the object must outlive the walk.
 */
#include "utils/common/os/windows/access_lists.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>

#include "utils/common/os/windows/calls.h"

namespace xrit {
namespace {

// What lets a trustee read the file, change it, or make itself able to.
constexpr ACCESS_MASK kReadOrWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                     GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC |
                                     WRITE_OWNER;

// A SID that cannot be built matches nothing, so the trustee stays listed.
bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  unsigned char known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof known;
  return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

std::string sidString(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string result = narrow(text);
  LocalFree(text);
  return result;
}

// The trustee of an entry that allows, and the access it allows; null for
// an entry of another kind.
PSID allowedSid(const ACE_HEADER* header, ACCESS_MASK& mask) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // Both begin as ACCESS_ALLOWED_ACE: header, mask, SID.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      mask = ace->Mask;
      return const_cast<DWORD*>(&ace->SidStart);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // The SID stands after the object types that the flags say are there.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      mask = ace->Mask;
      size_t at = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
      if (ace->Flags & ACE_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
      if (ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) at += sizeof(GUID);
      // With both GUIDs the SID starts at 12 + 32 = 44, so an entry shorter than 56 bytes has no
      // room for a SID and gives null.
      if (at + sizeof(SID) > header->AceSize) return nullptr;
      return const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(header) + at);
    }
    // Entries that deny end here too: they are not subtracted, so a trustee both denied and
    // allowed is still listed.
    default:
      return nullptr;
  }
}

}  // namespace

FileSecurity::FileSecurity(HANDLE file) {
  ok_ =
      GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner_, nullptr, &dacl_, nullptr, &descriptor_) == ERROR_SUCCESS;
}

FileSecurity::~FileSecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

std::vector<unsigned char> processUserSid() {
  std::vector<unsigned char> sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  // The SID is stored behind the TOKEN_USER that points to it; room for the longest SID makes one
  // call enough.
  std::vector<unsigned char> user(SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER));
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size)) {
    PSID own = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    sid.resize(GetLengthSid(own));
    if (!CopySid(static_cast<DWORD>(sid.size()), sid.data(), own)) sid.clear();
  }
  CloseHandle(token);
  return sid;
}

std::vector<std::string> othersGranted(const ACL* dacl, PSID owner, PSID reader) {
  std::vector<std::string> others;
  if (dacl == nullptr) return {"S-1-1-0"};
  auto* list = const_cast<ACL*>(dacl);
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    // Replaces what was gathered so far, so a list that cannot be read through never comes back
    // empty.
    if (!GetAce(list, index, &entry)) return {"an unreadable access entry"};
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    ACCESS_MASK mask = 0;
    PSID sid = allowedSid(header, mask);
    // Rights outside the mask, such as reading attributes alone, do not count. The SID is checked
    // here because EqualSid needs valid ones.
    if (sid == nullptr || (mask & kReadOrWrite) == 0 || !IsValidSid(sid)) continue;
    if ((owner != nullptr && EqualSid(sid, owner)) ||
        (reader != nullptr && EqualSid(sid, reader)) || isWellKnown(sid, WinLocalSystemSid) ||
        isWellKnown(sid, WinBuiltinAdministratorsSid) ||
        isWellKnown(sid, WinCreatorOwnerRightsSid)) {
      continue;
    }
    std::string text = sidString(sid);
    if (std::find(others.begin(), others.end(), text) == others.end()) others.push_back(text);
  }
  return others;
}

std::string accountName(const std::string& sid) {
  PSID binary = nullptr;
  // Text that is no SID string, such as "an unknown account" from sidString(), fails to convert
  // and comes back unchanged.
  if (!ConvertStringSidToSidW(widen(sid).c_str(), &binary)) return sid;
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  std::string result = sid;
  if (LookupAccountSidW(nullptr, binary, name, &nameSize, domain, &domainSize, &use)) {
    result = domain[0] != L'\0' ? narrow(domain) + "\\" + narrow(name) : narrow(name);
  }
  LocalFree(binary);
  return result;
}

}  // namespace xrit
