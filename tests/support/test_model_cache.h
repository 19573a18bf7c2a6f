// Generated test models for tests: the small ones are written into the
// test's own scratch directory; the large real-geometry model is generated
// once into a cache outside the work tree ($DRELIX_TEST_MODEL_CACHE, default
// ~/.cache/drelix-test-models) and reused by every later test and run.
#pragma once

#include <filesystem>

#include "test_models/test_model.h"

namespace drelix::testing {

// The cached artifact of `options` (generated on first use; safe when several
// test processes ask at once).
std::filesystem::path cached_test_model(const tools::TestModelOptions& options);

// The real-geometry model with the default seed.
std::filesystem::path real_geometry_model();

}  // namespace drelix::testing
