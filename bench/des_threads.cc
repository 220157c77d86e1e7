// des_threads THREADS MIB: the bare cipher library on THREADS threads, as the
// floor for a big field. Decrypts MIB MiB in memory, cut into one part per
// thread, each thread with its own handle keyed once, and prints the wall
// time of the decryption alone in seconds. The buffer is allocated and
// touched before the clock starts: no file, no page fault, no thread pool.
#include <gcrypt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cipher/des.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[1]));
  const size_t bytes = static_cast<size_t>(std::atoi(argv[2])) << 20;
  if (threads == 0 || bytes == 0) return 2;
  std::vector<uint8_t> buffer(bytes);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 131 + 7);
  DES initialised;  // the layer initialises the library once
  const uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const size_t part = (bytes / threads + 7) / 8 * 8;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    size_t begin = std::min(bytes, t * part);
    size_t end = std::min(bytes, begin + part);
    workers.emplace_back([&, begin, end] {
      gcry_cipher_hd_t handle;
      gcry_cipher_open(&handle, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0);
      gcry_cipher_setkey(handle, key, sizeof key);
      gcry_cipher_decrypt(handle, buffer.data() + begin, end - begin, nullptr, 0);
      gcry_cipher_close(handle);
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  return 0;
}
