// The cipher layer against libgcrypt's own DES call on the same 64 MiB buffer.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdint>
#include <vector>

#include "cipher/des.h"

namespace {

// The size must stay a multiple of the 8-byte DES block, and below 2 GiB because desClassDecrypt
// passes it as an int.
constexpr size_t kSize = size_t{64} << 20;
// rawLibraryDecrypt spells out the same key as bytes, most significant first, so a change here
// needs one there.
constexpr uint64_t kKey = 0x0123456789ABCDEFull;

// Filled on the first call, ahead of the timed loops. Both benchmarks then decrypt this one buffer
// in place, so each pass works on the output of the one before.
std::vector<uint8_t>& buffer() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

void desClassDecrypt(benchmark::State& state) {
  std::vector<uint8_t>& bytes = buffer();
  for (auto _ : state) {
    // Built and keyed inside the loop, as the raw version opens and keys its handle there, so both
    // timings include the setup.
    DES des;
    des.setKey(kKey);
    des.decrypt(bytes.data(), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void rawLibraryDecrypt(benchmark::State& state) {
  std::vector<uint8_t>& bytes = buffer();
  const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  DES initialised;  // the layer initialises the library once
  for (auto _ : state) {
    gcry_cipher_hd_t handle;
    gcry_cipher_open(&handle, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_setkey(handle, key, sizeof key);
    // A null input of length 0 makes libgcrypt decrypt the buffer in place.
    gcry_cipher_decrypt(handle, bytes.data(), bytes.size(), nullptr, 0);
    gcry_cipher_close(handle);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(desClassDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(rawLibraryDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
