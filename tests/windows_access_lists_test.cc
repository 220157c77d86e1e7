// The Windows check that a secret file (the station key file) is its
// owner's alone, judged over access lists built here: who besides the
// owner, the reader (the user the program runs as), SYSTEM and the
// Administrators may read or write it.
#include "utils/common/os/windows/access_lists.h"
// After windows.h, which the header includes:
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace {

using xrit::othersGranted;

// Builds Windows access lists in memory and checks which accounts othersGranted reports for them,
// as SID strings. The accounts are written as strings; sid turns them into the binary form that
// the Windows calls take, and accessList puts them into a list in the order given. Each list is
// then judged against an owner and, in some calls, a reader. No file's permissions are read or
// changed; only the test of account names asks the system about accounts.
const char* const kOwner = "S-1-5-21-100-200-300-1001";
const char* const kReader = "S-1-5-21-100-200-300-1002";
const char* const kOther = "S-1-5-21-100-200-300-1003";
// From here on the SIDs are well-known ones, the same on every Windows machine; the three above
// are made up and differ only in their last number.
const char* const kEveryone = "S-1-1-0";
const char* const kUsers = "S-1-5-32-545";
const char* const kAuthenticated = "S-1-5-11";
const char* const kSystem = "S-1-5-18";
const char* const kAdministrators = "S-1-5-32-544";
const char* const kOwnerRights = "S-1-3-4";

// Windows allocates the converted SID, which must be released with LocalFree; the copy in the
// vector outlives it. Text that is not a valid SID gives an empty vector.
std::vector<unsigned char> sid(const char* text) {
  PSID made = nullptr;
  if (!ConvertStringSidToSidA(text, &made)) return {};
  std::vector<unsigned char> bytes(GetLengthSid(made));
  CopySid(static_cast<DWORD>(bytes.size()), bytes.data(), made);
  LocalFree(made);
  return bytes;
}

struct Entry {
  bool allow;
  const char* who;
  ACCESS_MASK mask;
  // Zero means an entry set on the object itself: not inherited, and not only for what a folder
  // holds.
  BYTE flags = 0;
};

// An access list of `entries`, in their order.
std::vector<unsigned char> accessList(const std::vector<Entry>& entries) {
  // The list header lies at the start of this buffer and records its whole size, so callers cast
  // data() back to an ACL. An entry that no longer fits makes the add call fail.
  std::vector<unsigned char> list(4096);
  auto* acl = reinterpret_cast<ACL*>(list.data());
  EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION));
  // Both calls append at the end, which keeps the order given, and copy the SID, so `trustee` may
  // go after each round. The Ex forms are needed to pass the flags.
  for (const Entry& entry : entries) {
    std::vector<unsigned char> trustee = sid(entry.who);
    bool added =
        entry.allow
            ? AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, entry.mask, trustee.data())
            : AddAccessDeniedAceEx(acl, ACL_REVISION, entry.flags, entry.mask, trustee.data());
    EXPECT_TRUE(added) << entry.who;
  }
  return list;
}

TEST(WindowsAccessLists, OnlyTheOwnerTheReaderSystemAndTheAdministratorsMayReadOrWrite) {
  const Entry owner{true, kOwner, FILE_ALL_ACCESS}, system{true, kSystem, FILE_ALL_ACCESS},
      administrators{true, kAdministrators, FILE_ALL_ACCESS};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> others;
  };
  // WRITE_DAC and WRITE_OWNER count as access because their holder can grant itself the rest.
  // GENERIC_READ stays unmapped in a list built by hand, so the check has to know the generic bits
  // as well as the file ones. In the last case kAuthenticated has two entries, but is reported
  // once, at its first place, before kEveryone.
  const std::vector<Case> cases = {
      {"the owner's alone", {owner}, {}},
      {"what a private file gets", {owner, system, administrators}, {}},
      {"no entry at all", {}, {}},
      {"the reader too (a service's account)", {owner, {true, kReader, FILE_GENERIC_READ}}, {}},
      {"owner rights", {owner, {true, kOwnerRights, FILE_ALL_ACCESS}}, {}},
      {"the users of the machine may read",
       {owner, system, {true, kUsers, FILE_GENERIC_READ}},
       {kUsers}},
      {"everyone may read through a generic right",
       {owner, {true, kEveryone, GENERIC_READ}},
       {kEveryone}},
      {"another user may write", {owner, {true, kOther, FILE_WRITE_DATA}}, {kOther}},
      {"another user may change the list", {owner, {true, kOther, WRITE_DAC}}, {kOther}},
      {"another user may take it over", {owner, {true, kOther, WRITE_OWNER}}, {kOther}},
      {"its attributes alone are no read",
       {owner, {true, kEveryone, FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE}},
       {}},
      {"an entry that denies grants nothing", {owner, {false, kEveryone, GENERIC_ALL}}, {}},
      {"an entry only for what a folder holds grants nothing",
       {owner, {true, kUsers, FILE_GENERIC_READ, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE}},
       {}},
      {"an inherited entry counts",
       {owner, {true, kUsers, FILE_GENERIC_READ, INHERITED_ACE}},
       {kUsers}},
      {"each once, in the list's order",
       {{true, kAuthenticated, FILE_GENERIC_READ},
        owner,
        {true, kEveryone, FILE_READ_DATA},
        {true, kAuthenticated, FILE_ALL_ACCESS}},
       {kAuthenticated, kEveryone}},
  };
  std::vector<unsigned char> ownerSid = sid(kOwner), readerSid = sid(kReader);
  for (const Case& one : cases) {
    // The vectors own the memory behind the raw pointers passed below, so they must live until the
    // call returns.
    std::vector<unsigned char> list = accessList(one.entries);
    EXPECT_EQ(othersGranted(reinterpret_cast<ACL*>(list.data()), ownerSid.data(), readerSid.data()),
              one.others)
        << one.name;
  }
}

TEST(WindowsAccessLists, ANullListLetsEveryoneAndNoReaderCountsAsAnother) {
  std::vector<unsigned char> ownerSid = sid(kOwner);
  // A null list places no restriction at all, so Everyone is reported, unlike the list with no
  // entries above, which grants nobody anything.
  EXPECT_EQ(othersGranted(nullptr, ownerSid.data(), nullptr), std::vector<std::string>{kEveryone});
  std::vector<unsigned char> list =
      accessList({{true, kOwner, FILE_ALL_ACCESS}, {true, kReader, FILE_GENERIC_READ}});
  // With no reader named, the same read entry that passed for the reader in the table above is
  // reported as another account's.
  EXPECT_EQ(othersGranted(reinterpret_cast<ACL*>(list.data()), ownerSid.data(), nullptr),
            std::vector<std::string>{kReader});
}

TEST(WindowsAccessLists, AccountsAreNamedWhereTheSystemKnowsThem) {
  // A known SID gives the account's name; one the system cannot resolve comes back as the SID
  // string, unchanged.
  EXPECT_EQ(xrit::accountName(kEveryone), "Everyone");
  EXPECT_EQ(xrit::accountName(kOther), kOther);  // no such account here
}

}  // namespace
