// Key material that wipes itself: a station key, a decrypted block, a key
// table. The holder overwrites its bytes when it goes away, on every path
// out of its owner, an exception's unwinding included, so that no return
// or throw can leave a key behind in memory. A holder is moved, never
// copied; the one moved from is wiped at once.
#ifndef XRIT_COMMON_FORMAT_SECRET_H
#define XRIT_COMMON_FORMAT_SECRET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "utils/common/os/files.h"

namespace xrit {

// A value of plain bytes (an integer, an array) that is wiped when it goes
// away. A wiped value is all zero bytes.
template <typename T>
class Secret {
  static_assert(std::is_trivially_copyable_v<T>, "a secret is plain bytes");

 public:
  Secret() : value_{} {}
  explicit Secret(const T& value) : value_(value) {}
  ~Secret() { clear(); }

  Secret(Secret&& other) noexcept : value_(other.value_) { other.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      value_ = other.value_;
      other.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

  // Wipes the value now; it reads as zero bytes afterwards.
  void clear() { wipe(&value_, sizeof value_); }

 private:
  T value_;
};

// `N` bytes of key material.
template <size_t N>
using SecretBytes = Secret<std::array<uint8_t, N>>;

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_SECRET_H
