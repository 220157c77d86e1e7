// The cipher library tests its own DES once, on the first key set of the
// process, and that test takes memory of its own. Here it gets none, before
// anything else of the process runs: a library that fails that test goes on
// taking keys, says it took them, and ignores them. A process of its own,
// since the library stays so: no DES object of it may pass for working, and
// no file may seem to have no key when the cipher cannot decrypt it.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "cipher/des.h"
#include "fixtures.h"
#include "utils/Tovimar/key_search.h"

namespace {

bool refuseMemory = false;

void* allocate(size_t size) { return refuseMemory ? nullptr : std::malloc(size); }
void* reallocate(void* data, size_t size) {
  return refuseMemory ? nullptr : std::realloc(data, size);
}
int isSecure(const void*) { return 0; }

// Before every static initialiser of the program (the DES layer's among
// them): the library's first key set, with no memory to be had meanwhile.
__attribute__((constructor(101))) void keyFirstWithoutMemory() {
  gcry_set_allocation_handler(allocate, allocate, isSecure, reallocate, std::free);
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) != 0) return;
  const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  refuseMemory = true;
  gcry_cipher_setkey(handle, key, sizeof key);
  refuseMemory = false;
  gcry_cipher_close(handle);
}

constexpr uint64_t kRight = 0x0123456789ABCDEFull;

// An object that is ok() gives the published answer; with this library, as
// its test failed, none is ok(), and none says it is for want of memory.
TEST(CipherWithoutMemory, NoObjectPassesForWorking) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    DES des;
    des.setKey(kRight);
    std::array<unsigned char, 8> block = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
    des.encrypt(block.data(), 8);
    if (des.ok()) {
      EXPECT_EQ(block,
                (std::array<unsigned char, 8>{0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15}));
    } else {
      EXPECT_FALSE(des.outOfMemory());
      EXPECT_STRNE(des.errorText(), "");
    }
  }
}

// The key that fits is found, or the cipher failed: never "no key". The
// field is fixed bytes, not made by this process's cipher: the start of a
// JPEG/JFIF file (FF D8 FF E0 00 10 "JFIF" ...) encrypted under kRight.
TEST(CipherWithoutMemory, TheSearchSaysTheCipherFailed) {
  using xrit::fixtures::KeyTableEntry;
  const KeyTableEntry entries[] = {{5, kRight}};
  const xrit::fixtures::Bytes table = xrit::fixtures::makeKeyTable(entries);
  const xrit::fixtures::Bytes field = {0xD1, 0xAD, 0x86, 0xED, 0xB7, 0xCD, 0x30, 0x8E,
                                       0x18, 0xEB, 0x36, 0x82, 0x41, 0x5D, 0xBB, 0xC5};
  xrit::KeySearchResult search = xrit::findDecryptionKey(table, 5, field);
  EXPECT_TRUE(search.key || search.cipherFailed);
  EXPECT_EQ(search.key.has_value(), !search.cipherFailed);
  if (search.key) {
    EXPECT_EQ(*search.key, kRight);
  }
  EXPECT_EQ(search.failedAttempts, 0);
}

}  // namespace
