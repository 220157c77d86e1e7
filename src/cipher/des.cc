#include "cipher/des.h"

#include <gcrypt.h>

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

}  // namespace

DES::DES() {
  initialiseLibrary();
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) == 0) handle_ = handle;
  setKey(0);
}

DES::~DES() {
  if (handle_ != nullptr) gcry_cipher_close(handle_);
}

void DES::setKey(uint64_t key) {
  if (handle_ == nullptr) return;
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(key >> (56 - 8 * i));
  // libgcrypt ignores the parity bits. Weak keys are allowed: setkey still
  // reports them, but the key is set and used as it is.
  gcry_cipher_ctl(handle_, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  static_cast<void>(gcry_cipher_setkey(handle_, bytes, sizeof bytes));
  // The key bytes are key material: leave none of them on the stack.
  volatile unsigned char* wipe = bytes;
  for (size_t i = 0; i < sizeof bytes; ++i) wipe[i] = 0;
}

void DES::decrypt(unsigned char* data, int length) {
  size_t n = wholeBlockBytes(length);
  if (n != 0 && handle_ != nullptr)
    static_cast<void>(gcry_cipher_decrypt(handle_, data, n, nullptr, 0));
}

void DES::encrypt(unsigned char* data, int length) {
  size_t n = wholeBlockBytes(length);
  if (n != 0 && handle_ != nullptr)
    static_cast<void>(gcry_cipher_encrypt(handle_, data, n, nullptr, 0));
}
