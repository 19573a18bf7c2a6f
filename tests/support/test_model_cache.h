// Generated test models for tests: the small ones are written into the
// test's own scratch directory; the large real-geometry model is generated
// once into a cache outside the work tree ($DRELIX_TEST_MODEL_CACHE, default
// ~/.cache/drelix-test-models) and reused by every later test and run.
#pragma once

#include <filesystem>
#include <string>

#include "test_models/test_model.h"

namespace drelix::testing {

// The cached artifact of `options` (generated on first use; safe when several
// test processes ask at once).
std::filesystem::path cached_test_model(const tools::TestModelOptions& options);

// The real-geometry model with the default seed.
std::filesystem::path real_geometry_model();

// Empty when the real-geometry model is cached or there is room to generate
// it; otherwise why not. Tests that need it skip with this reason.
std::string real_geometry_model_unavailable();

}  // namespace drelix::testing

// Skips the calling test when the real-geometry model cannot be had here.
#define DRELIX_REQUIRE_REAL_GEOMETRY_MODEL()                                                  \
  do {                                                                                        \
    if (const std::string why = ::drelix::testing::real_geometry_model_unavailable(); !why.empty()) \
      GTEST_SKIP() << why;                                                                    \
  } while (false)
