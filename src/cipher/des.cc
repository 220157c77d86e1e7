#include "cipher/des.h"

#include <gcrypt.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

namespace {

// The number of bytes in the whole blocks of a buffer of `length` bytes.
size_t wholeBlockBytes(int length) {
  if (length <= 0) return 0;
  return static_cast<size_t>(length) - static_cast<size_t>(length) % DES::kBlockSize;
}

// libgcrypt must be initialised once, before any other call, and from one thread.
void initialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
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
  if (n != 0 && handle_ != nullptr) {
    gcry_error_t error = gcry_cipher_decrypt(handle_, data, n, nullptr, 0);
    if (error != 0) fail(error);
  }
}

void DES::encrypt(unsigned char* data, int length) {
  size_t n = wholeBlockBytes(length);
  if (n != 0 && handle_ != nullptr) {
    gcry_error_t error = gcry_cipher_encrypt(handle_, data, n, nullptr, 0);
    if (error != 0) fail(error);
  }
}
