// SHA-256 (FIPS 180-4) over a byte span, with an optional progress callback
// that lets a caller abandon a long computation by throwing from it. Used for
// the model identity digest and the frontend's media fingerprints. Keeps no
// shared state: any number of threads may hash at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace drelix::artifact {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Bytes between two calls of the progress callback.
inline constexpr std::uint64_t kFingerprintCallbackInterval = 1ull << 20;

// The callback, when not empty, runs before every 64-byte block that starts at
// a multiple of kFingerprintCallbackInterval (so before the first block of an
// input of 64 bytes or more); an exception it throws reaches the caller.
// Inputs above 2^61 - 1 bytes throw std::invalid_argument.
Sha256Digest sha256_fingerprint(std::span<const std::byte> input, const std::function<void()>& progress);
Sha256Digest sha256_fingerprint(std::span<const std::byte> input);

// 64 lower-case hexadecimal digits, high nibble first.
std::string digest_hex(const Sha256Digest& digest);

}  // namespace drelix::artifact
