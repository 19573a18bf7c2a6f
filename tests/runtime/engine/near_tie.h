// Comparing the greedy tokens of two runs of one prompt that computed its
// prefix differently (one resumed from a retained state built by decode
// steps, the other prefilled it whole): their rounding differs, so the
// tokens may part, but only where the reference forward finds the two best
// logits within its tolerance.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "reference_oracle.h"
#include "runtime/engine/generation.h"

namespace drelix::testing {

// `kv` is the KV element type (0 bf16, 1 int8, 2 fp8, 3 nvfp4, 4 k8v4).
inline void expect_same_or_near_tie(const std::filesystem::path& artifact, std::uint8_t kv,
                                    const std::vector<TokenId>& prompt, const std::vector<TokenId>& a,
                                    const std::vector<TokenId>& b) {
  std::size_t s = 0;
  while (s < a.size() && s < b.size() && a[s] == b[s]) ++s;
  if (s == a.size() && a.size() == b.size()) return;
  ASSERT_LT(s, a.size());
  static const char* const kNames[] = {"bf16", "int8", "fp8", "nvfp4", "k8v4"};
  ReferenceRequest reference;
  reference.artifact = artifact;
  reference.kv_dtype = kNames[kv];
  reference.tokens.assign(prompt.begin(), prompt.end());
  reference.steps = static_cast<int>(s) + 1;
  reference.forced.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(s));
  const nlohmann::json record = run_reference_forward(reference);
  EXPECT_FALSE(record["steps"][s]["decisive"].get<bool>()) << "the runs part at decisive step " << s;
}

}  // namespace drelix::testing
