// Windows access lists (DACLs) of files: who besides a file's owner may
// read or write it, for the check that a secret file is its owner's alone
// (as mode 0600 and no access list are on POSIX). Windows only; the unit
// tests judge lists they build.
#ifndef XRIT_COMMON_OS_WINDOWS_ACCESS_LISTS_H
#define XRIT_COMMON_OS_WINDOWS_ACCESS_LISTS_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace xrit {

// The owner and the access list of an open file (the handle needs
// READ_CONTROL, which GENERIC_READ holds), as GetSecurityInfo gives them.
class FileSecurity {
 public:
  explicit FileSecurity(HANDLE file);
  ~FileSecurity();
  FileSecurity(const FileSecurity&) = delete;
  FileSecurity& operator=(const FileSecurity&) = delete;

  bool ok() const { return ok_; }
  PSID owner() const { return owner_; }
  // Null for a null list, which lets everyone do anything.
  const ACL* dacl() const { return dacl_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  PSID owner_ = nullptr;
  ACL* dacl_ = nullptr;
  bool ok_ = false;
};

// The SID of the user this process runs as; empty when it cannot be had.
std::vector<unsigned char> processUserSid();

// The trustees that `dacl` lets read or write the file (its data, or its
// list or owner, through which they could), as SID strings ("S-1-1-0") in
// the order of their entries, each once; all but `owner`, `reader` (the
// user this process runs as: a service's own account; may be null), SYSTEM
// and the Administrators. A null list lets everyone (S-1-1-0). Entries that
// deny, and those only inherited by what a folder holds, grant nothing.
std::vector<std::string> othersGranted(const ACL* dacl, PSID owner, PSID reader);

// The account name of a SID string ("BUILTIN\Users", "Everyone"), or the
// string itself where the system knows no name for it.
std::string accountName(const std::string& sid);

}  // namespace xrit

#endif  // XRIT_COMMON_OS_WINDOWS_ACCESS_LISTS_H
