#include "cipher/des.h"

namespace {

// The number of bytes in the whole blocks of a buffer of `length` bytes.
size_t wholeBlockBytes(int length) {
  if (length <= 0) return 0;
  return static_cast<size_t>(length) - static_cast<size_t>(length) % DES::kBlockSize;
}

}  // namespace

DES::DES() { setKey(0); }

DES::~DES() {
  // The schedule is key material: leave none of it behind in freed memory.
  volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&ctx_);
  for (size_t i = 0; i < sizeof ctx_; ++i) p[i] = 0;
}

void DES::setKey(uint64_t key) {
  uint8_t bytes[DES_KEY_SIZE];
  for (int i = 0; i < DES_KEY_SIZE; ++i) {
    bytes[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
  }
  // Nettle ignores the parity bits and reports weak keys through its result;
  // the schedule is set up for every key, weak ones included, and used as it is.
  static_cast<void>(des_set_key(&ctx_, bytes));
}

void DES::decrypt(unsigned char* data, int length) {
  size_t n = wholeBlockBytes(length);
  if (n != 0) des_decrypt(&ctx_, n, data, data);
}

void DES::encrypt(unsigned char* data, int length) {
  size_t n = wholeBlockBytes(length);
  if (n != 0) des_encrypt(&ctx_, n, data, data);
}
