// SHA-256 compression of whole 64-byte blocks: a portable form and, where the
// processor has the SHA extensions, an accelerated one. Internal to sha256.cc
// (and its tests); both give identical states.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drelix::artifact::detail {

void sha256_blocks_portable(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);

// True when sha256_blocks_accelerated may be called on this processor.
bool sha256_accelerated_available() noexcept;
void sha256_blocks_accelerated(std::uint32_t state[8], const unsigned char* data, std::size_t blocks);

}  // namespace drelix::artifact::detail
