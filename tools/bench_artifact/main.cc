// drelix-bench-artifact FILE: throughput of the SHA-256 fingerprint (over the
// file's bytes in memory) and of direct reads of the file (1 GiB calls into an
// aligned buffer), best of three runs each, in GB/s (1e9 bytes per second).
// scripts/bench-artifact.sh compares them with sha256sum and dd iflag=direct.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "artifact/artifact_file.h"
#include "artifact/sha256.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: drelix-bench-artifact FILE\n", stderr);
    return 2;
  }
  try {
    drelix::artifact::ArtifactFile file(argv[1]);
    const std::uint64_t size = file.size() / 4096 * 4096;
    std::unique_ptr<std::byte, decltype(&std::free)> buffer(
        static_cast<std::byte*>(std::aligned_alloc(4096, size)), std::free);
    const std::span<std::byte> span(buffer.get(), size);

    double best_read = 1e30;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      std::uint64_t done = 0;
      while (done < size) done += file.read_direct(done, span.subspan(done));
      best_read = std::min(best_read, seconds_since(start));
    }
    double best_hash = 1e30;
    std::string hex;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      hex = drelix::artifact::digest_hex(drelix::artifact::sha256_fingerprint(span));
      best_hash = std::min(best_hash, seconds_since(start));
    }
    std::printf("bytes %llu\n", static_cast<unsigned long long>(size));
    std::printf("direct read GB/s %.3f\n", static_cast<double>(size) / best_read / 1e9);
    std::printf("sha256 GB/s %.3f\n", static_cast<double>(size) / best_hash / 1e9);
    std::printf("sha256 %s\n", hex.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "drelix-bench-artifact: %s\n", error.what());
    return 1;
  }
  return 0;
}
