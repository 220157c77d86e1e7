#include "utils/common/format/secret.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <new>
#include <utility>

namespace {

using Key = xrit::SecretBytes<8>;
constexpr std::array<uint8_t, 8> kKey = {1, 2, 3, 4, 5, 6, 7, 8};

// Storage for a holder, so that its bytes can be read once it is gone. They
// are read as the memory holds them (volatile): the compiler takes a dead
// object's bytes for undefined, warns, and would read anything in their place.
struct alignas(Key) Storage {
  unsigned char bytes[sizeof(Key)];
  bool allZero() const {
    const volatile unsigned char* memory = bytes;
    bool zero = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    for (size_t i = 0; i < sizeof bytes; ++i) zero = zero && memory[i] == 0;
#pragma GCC diagnostic pop
    return zero;
  }
};

TEST(Secret, ItsBytesAreWipedWhenItGoesAway) {
  Storage storage{};
  Key* key = new (storage.bytes) Key(kKey);
  ASSERT_FALSE(storage.allZero());
  key->~Key();
  EXPECT_TRUE(storage.allZero());
}

TEST(Secret, AMoveWipesTheHolderMovedFrom) {
  Storage storage{};
  Key* from = new (storage.bytes) Key(kKey);
  Key to(std::move(*from));
  EXPECT_EQ(*to, kKey);
  EXPECT_TRUE(storage.allZero());
  Key assigned;
  **from = kKey;
  assigned = std::move(*from);
  EXPECT_EQ(*assigned, kKey);
  EXPECT_TRUE(storage.allZero());
  from->~Key();
}

}  // namespace
