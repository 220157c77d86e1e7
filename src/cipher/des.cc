#include "cipher/des.h"

#include <gcrypt.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

// The number of bytes in the whole blocks of a buffer of `length` bytes.
size_t wholeBlockBytes(int length) {
  if (length <= 0) return 0;
  return static_cast<size_t>(length) - static_cast<size_t>(length) % DES::kBlockSize;
}

// libgcrypt tests its DES once per process, on the first key set by any
// handle, and that test needs memory of its own (a SHA-1 of its weak key
// table). When it cannot get that memory the test fails for good, and from
// then on every key set is ignored although it reports success: the handles
// decrypt with a key schedule that no key made, and every key seems wrong.
// So before a handle of this layer is used, the first of them checks the
// library with a published answer, one at a time (the library's own test
// runs inside that check, not on several threads at once). A check that
// passes holds for the run; one that gets the wrong answer fails every
// object of the run; one that cannot run (no handle, no memory) is made
// again by the next object.
constexpr unsigned char kCheckKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
constexpr unsigned char kCheckPlain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr unsigned char kCheckCipher[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};

std::mutex checkMutex;
std::atomic<bool> libraryChecked{false};  // the check passed
gcry_error_t libraryBroken = 0;           // the check got the wrong answer: why
bool checkFindsBroken = false;            // tests: the next check gets a wrong answer

// The check, made with `handle`, which is keyed anew after it.
gcry_error_t checkLibrary(gcry_cipher_hd_t handle) {
  if (libraryChecked.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(checkMutex);
  if (libraryBroken != 0) return libraryBroken;
  if (libraryChecked.load(std::memory_order_relaxed)) return 0;
  unsigned char block[8];
  std::memcpy(block, kCheckPlain, sizeof block);
  gcry_error_t error = gcry_cipher_setkey(handle, kCheckKey, sizeof kCheckKey);
  if (error == 0) error = gcry_cipher_encrypt(handle, block, sizeof block, nullptr, 0);
  if (error != 0) return error;
  if (checkFindsBroken) block[0] ^= 1;
  if (std::memcmp(block, kCheckCipher, sizeof block) != 0) {
    libraryBroken = gcry_error(GPG_ERR_SELFTEST_FAILED);
    return libraryBroken;
  }
  libraryChecked.store(true, std::memory_order_release);
  return 0;
}

// libgcrypt must be initialised once, before any other call, and from one
// thread. Its DES is checked then too, while the process is young and has
// memory to spare.
void initialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    gcry_cipher_hd_t handle = nullptr;
    if (gcry_cipher_open(&handle, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) == 0) {
      checkLibrary(handle);  // a failure is met again by the first object
      gcry_cipher_close(handle);
    }
  });
}

// ... and it is, as the program loads, before main and before any thread.
// Its initialisation reads /proc/sys/crypto/fips_enabled and ends the process
// (SIGABRT) when that read fails for any reason but a missing file: late in a
// run under an address-space limit, with the run's threads and buffers
// taking the room, the read fails for want of memory.
[[maybe_unused]] const bool libraryInitialised = (initialiseLibrary(), true);

// Opens to let through, then opens to fail, for tests; both 0 in a real run.
std::mutex testingMutex;
int opensToPass = 0;
int opensToFail = 0;
bool failForWantOfMemory = false;
std::atomic<bool> failing{false};

// The error this open fails with, 0 for none.
gcry_error_t failThisOpen() {
  if (!failing.load()) return 0;
  std::lock_guard lock(testingMutex);
  if (opensToPass > 0) {
    --opensToPass;
    return 0;
  }
  if (opensToFail == 0) return 0;
  if (--opensToFail == 0) failing.store(false);
  return failForWantOfMemory ? gcry_error_from_errno(ENOMEM) : gcry_error(GPG_ERR_NOT_SUPPORTED);
}

}  // namespace

const char* DES::libraryVersion() {
  initialiseLibrary();
  return gcry_check_version(nullptr);
}

void DES::checkLibraryAgainForTesting(bool findBroken) {
  std::lock_guard lock(checkMutex);
  libraryChecked.store(false);
  libraryBroken = 0;
  checkFindsBroken = findBroken;
}

void DES::failOpensForTesting(int after, int count, bool outOfMemory) {
  std::lock_guard lock(testingMutex);
  opensToPass = after;
  opensToFail = count;
  failForWantOfMemory = outOfMemory;
  failing.store(count > 0);
}

DES::DES() {
  initialiseLibrary();
  if (gcry_error_t refused = failThisOpen(); refused != 0) {
    fail(refused);
    return;
  }
  gcry_cipher_hd_t handle = nullptr;
  gcry_error_t error = gcry_cipher_open(&handle, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0);
  if (error != 0) {
    fail(error);
    return;
  }
  handle_ = handle;
  if (gcry_error_t broken = checkLibrary(handle_); broken != 0) {
    fail(broken);
    return;
  }
  setKey(0);
}

void DES::fail(unsigned error) {
  if (error_ == 0) error_ = error != 0 ? error : static_cast<unsigned>(GPG_ERR_GENERAL);
}

const char* DES::errorText() const { return error_ == 0 ? "" : gcry_strerror(error_); }

bool DES::outOfMemory() const { return gcry_err_code(error_) == GPG_ERR_ENOMEM; }

DES::~DES() {
  if (handle_ != nullptr) gcry_cipher_close(handle_);
}

void DES::setKey(uint64_t key) {
  if (handle_ == nullptr || error_ != 0) return;
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(key >> (56 - 8 * i));
  // libgcrypt ignores the parity bits. Weak keys are allowed: setkey still
  // reports them, but the key is set and used as it is.
  gcry_error_t allowed = gcry_cipher_ctl(handle_, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  gcry_error_t error = gcry_cipher_setkey(handle_, bytes, sizeof bytes);
  if (allowed != 0) {
    fail(allowed);
  } else if (error != 0 && gcry_err_code(error) != GPG_ERR_WEAK_KEY) {
    fail(error);
  }
  // The key bytes are key material: leave none of them on the stack.
  volatile unsigned char* wipe = bytes;
  for (size_t i = 0; i < sizeof bytes; ++i) wipe[i] = 0;
}

void DES::decrypt(unsigned char* data, int length) {
  size_t n = wholeBlockBytes(length);
  if (n != 0 && handle_ != nullptr && error_ == 0) {
    gcry_error_t error = gcry_cipher_decrypt(handle_, data, n, nullptr, 0);
    if (error != 0) fail(error);
  }
}

void DES::encrypt(unsigned char* data, int length) {
  size_t n = wholeBlockBytes(length);
  if (n != 0 && handle_ != nullptr && error_ == 0) {
    gcry_error_t error = gcry_cipher_encrypt(handle_, data, n, nullptr, 0);
    if (error != 0) fail(error);
  }
}
