#include "models/qwen3_5/program/kv_address_spaces.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kv_test_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::KvFixture;
using testing::snapshot;

class KvAddressSpacesTest : public drelix::testing_support::HostRuntimeTest {};

}  // namespace
}  // namespace drelix::models::qwen3_5
