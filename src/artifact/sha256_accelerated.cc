// SHA-256 block compression with the x86 SHA extensions (SHA-NI). The state
// is kept as the register pair ABEF / CDGH that sha256rnds2 works on; each
// block runs 16 groups of four rounds, extending the message schedule with
// sha256msg1 / sha256msg2 as it goes.
#include "artifact/sha256_blocks.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace drelix::artifact::detail {

#if defined(__x86_64__)

bool sha256_accelerated_available() noexcept {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1u;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c >> 9) & 1u, sse41 = (c >> 19) & 1u;
  return sha && ssse3 && sse41;
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_accelerated(std::uint32_t state[8],
                                                                           const unsigned char* data,
                                                                           std::size_t blocks) {
  // Big-endian message words.
  const __m128i byte_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  // Lanes listed from lane 0: state words A B C D / E F G H become the
  // register pair ABEF = {F, E, B, A} and CDGH = {H, G, D, C}.
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);

  for (std::size_t block = 0; block < blocks; ++block, data += 64) {
    const __m128i abef_saved = abef, cdgh_saved = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
    for (int group = 0; group < 16; ++group) {
      __m128i& current = w[group % 4];
      if (group >= 4) {
        // W[t..t+3] from W[t-16..t-1]: msg1 on the two oldest words, the
        // W[t-7] term by alignr, then msg2 with the newest words.
        __m128i next = _mm_sha256msg1_epu32(current, w[(group + 1) % 4]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) % 4], w[(group + 2) % 4], 4));
        current = _mm_sha256msg2_epu32(next, w[(group + 3) % 4]);
      }
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Rounds + 4 * group));
      const __m128i wk = _mm_add_epi32(current, k);
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // The first call left the new ABEF in `cdgh`; the old ABEF is the new
      // CDGH, so the second call restores the roles.
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  // Back to A B C D / E F G H.
  const __m128i abef_words = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i ghcd_words = _mm_shuffle_epi32(cdgh, 0xB1);
  abcd = _mm_blend_epi16(abef_words, ghcd_words, 0xF0);
  efgh = _mm_alignr_epi8(ghcd_words, abef_words, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

#else

bool sha256_accelerated_available() noexcept { return false; }
void sha256_blocks_accelerated(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
  sha256_blocks_portable(state, data, blocks);
}

#endif

}  // namespace drelix::artifact::detail
