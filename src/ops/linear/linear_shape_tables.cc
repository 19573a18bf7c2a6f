// The shape tables of the BF16 and integer linear formats, in row order,
// and the route functions not generated from a routes table. Until a shape's
// kernel unit with its token-count bands is built, its route keeps the guard
// and returns the pending launch. The BF16 and Q8 routes are generated
// (bf16/bf16_routes.cc, q8/q8_routes.cc).
#include <stdexcept>

#include "ops/linear/linear_route_table.h"
#include "ops/linear/linear_unit_pending.h"

namespace ops::detail {
namespace {

// Shapes with a side of 1152: token tiles of 4.
void require_multiple_of_4(int t, const char* message) {
  if (t > 131072 || t % 4 != 0) throw std::invalid_argument(message);
}

}  // namespace

LinearLauncher q4_route_n1024_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n4096_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n5120_k6144(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n6144_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n7168_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n34816_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n131072_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n131072_k2048(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n3456_k1152(int t) {
  require_multiple_of_4(t, "q4 linear: T must be a multiple of 4 in [4,131072]");
  return launch_linear_unit_pending;
}

LinearLauncher q4_route_n4304_k1152(int t) {
  require_multiple_of_4(t, "q4 linear: T must be a multiple of 4 in [4,131072]");
  return launch_linear_unit_pending;
}

LinearLauncher q5_route_n1024_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q5_route_n6144_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q5_route_n7168_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q5_route_n5120_k6144(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q5_route_n5120_k17408(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q5_route_n1152_k1152(int t) {
  require_multiple_of_4(t, "q5 linear: T must be a multiple of 4 in [4,131072]");
  return launch_linear_unit_pending;
}

LinearLauncher q5_route_n1152_k4304(int t) {
  require_multiple_of_4(t, "q5 linear: T must be a multiple of 4 in [4,131072]");
  return launch_linear_unit_pending;
}

LinearLauncher q6_route_n248320_k5120(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q6_route_n248320_k2048(int t) {
  (void)t;
  return launch_linear_unit_pending;
}

LinearLauncher q6_route_n1152_k1536(int t) {
  require_multiple_of_4(t, "q6 linear: T must be a multiple of 4 in [4,131072]");
  return launch_linear_unit_pending;
}

std::span<const LinearShapeRoute> bf16_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {14336, 5120, bf16_route_n14336_k5120},
      {5120, 6144, bf16_route_n5120_k6144},
      {256, 5120, bf16_route_n256_k5120},
  };
  return kRows;
}

std::span<const LinearShapeRoute> q4_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {1024, 5120, q4_route_n1024_k5120},     {4096, 5120, q4_route_n4096_k5120},
      {5120, 6144, q4_route_n5120_k6144},     {6144, 5120, q4_route_n6144_k5120},
      {7168, 5120, q4_route_n7168_k5120},     {34816, 5120, q4_route_n34816_k5120},
      {131072, 5120, q4_route_n131072_k5120}, {131072, 2048, q4_route_n131072_k2048},
      {3456, 1152, q4_route_n3456_k1152},     {4304, 1152, q4_route_n4304_k1152},
  };
  return kRows;
}

std::span<const LinearShapeRoute> q5_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {1024, 5120, q5_route_n1024_k5120},   {6144, 5120, q5_route_n6144_k5120},
      {7168, 5120, q5_route_n7168_k5120},   {5120, 6144, q5_route_n5120_k6144},
      {5120, 17408, q5_route_n5120_k17408}, {1152, 1152, q5_route_n1152_k1152},
      {1152, 4304, q5_route_n1152_k4304},
  };
  return kRows;
}

std::span<const LinearShapeRoute> q6_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {248320, 5120, q6_route_n248320_k5120},
      {248320, 2048, q6_route_n248320_k2048},
      {1152, 1536, q6_route_n1152_k1536},
  };
  return kRows;
}

std::span<const LinearShapeRoute> q8_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {1024, 2048, q8_route_n1024_k2048},     {1024, 5120, q8_route_n1024_k5120},
      {2048, 4096, q8_route_n2048_k4096},     {2048, 4608, q8_route_n2048_k4608},
      {2048, 16384, q8_route_n2048_k16384},   {4608, 4608, q8_route_n4608_k4608},
      {5120, 4608, q8_route_n5120_k4608},     {5120, 6144, q8_route_n5120_k6144},
      {5120, 10240, q8_route_n5120_k10240},   {5120, 17408, q8_route_n5120_k17408},
      {5120, 25600, q8_route_n5120_k25600},   {6144, 5120, q8_route_n6144_k5120},
      {9216, 2048, q8_route_n9216_k2048},     {12288, 2048, q8_route_n12288_k2048},
      {14336, 5120, q8_route_n14336_k5120},   {34816, 5120, q8_route_n34816_k5120},
      {248320, 5120, q8_route_n248320_k5120},
  };
  return kRows;
}

}  // namespace ops::detail
