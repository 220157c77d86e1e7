// The DES block cipher, as both programs call it: a thin layer over
// libgcrypt's DES.
//
// Choices this layer makes, which every caller relies on:
//  - Key value to key bytes: the 64-bit key value is split most significant
//    byte first, so key byte 0 is bits 63 to 56 and key byte 7 is bits 7 to 0.
//    The parity bit of each key byte (its lowest bit) is ignored, and weak and
//    semi-weak keys are accepted and used as they are.
//  - Mode: ECB. decrypt() and encrypt() transform each whole 8-byte block of
//    the buffer in place. A trailing partial block (length % 8 bytes) is left
//    unchanged, and a length of 0 or less changes nothing.
//  - Before the first setKey() the object is keyed with the key value 0.
//  - Objects are independent: several threads may each use their own.
//  - The library may refuse DES (in FIPS mode it does) or fail to set up a
//    handle (memory). ok() then turns false, and stays false: such an object
//    changes no byte, and a caller must check ok() after setKey() and after
//    its last decrypt() before it trusts a result.
//  - The library's DES is checked against a published answer before the
//    first object is keyed (the library tests itself on its first key set,
//    and a test that got no memory leaves it ignoring every key without a
//    word). A check that gets the wrong answer fails every object of the run
//    (errorText() says the self test failed); one that cannot be made, for
//    want of memory, fails only the object that tried, and the next one
//    checks again. No object keyed after a failed check is ok().
#ifndef XRIT_CIPHER_DES_H
#define XRIT_CIPHER_DES_H

#include <cstdint>

struct gcry_cipher_handle;

class DES {
 public:
  static constexpr int kBlockSize = 8;

  DES();
  virtual ~DES();

  DES(const DES&) = delete;
  DES& operator=(const DES&) = delete;

  void setKey(uint64_t key);
  void decrypt(unsigned char* data, int length);
  void encrypt(unsigned char* data, int length);

  // False once the library refused any step of this object's.
  bool ok() const { return error_ == 0; }
  // The library's words for the first step it refused; "" while ok().
  const char* errorText() const;
  // Whether that step was refused for want of memory.
  bool outOfMemory() const;

  // The version of the cipher library in use, as it reports it.
  static const char* libraryVersion();

  // Tests: of the objects made from now on (on any thread), the first
  // `after` open as usual and the `count` after them fail to, as when the
  // library refuses DES or, with `outOfMemory`, has no memory for it.
  static void failOpensForTesting(int after, int count, bool outOfMemory = false);
  // Tests: the next object checks the library again; with `findBroken`, the
  // check gets the wrong answer, as from a library whose self test got no
  // memory, and fails every object from then on until this is called again.
  static void checkLibraryAgainForTesting(bool findBroken);

 private:
  void fail(unsigned error);

  gcry_cipher_handle* handle_ = nullptr;  // closing it wipes the key schedule
  unsigned error_ = 0;                    // the first error the library reported
};

#endif  // XRIT_CIPHER_DES_H
