#pragma once
// The shape tables of the BF16, Q4, Q5, Q6 and Q8 linear formats and the
// route functions their rows name. A route is a pure function of T; guarded
// routes refuse some T before any launch.

#include <span>

#include "ops/linear/linear_routes.h"

namespace ops::detail {

std::span<const LinearShapeRoute> bf16_linear_shapes();
std::span<const LinearShapeRoute> q4_linear_shapes();
std::span<const LinearShapeRoute> q5_linear_shapes();
std::span<const LinearShapeRoute> q6_linear_shapes();
std::span<const LinearShapeRoute> q8_linear_shapes();

LinearLauncher bf16_route_n14336_k5120(int t);
LinearLauncher bf16_route_n5120_k6144(int t);
LinearLauncher bf16_route_n256_k5120(int t);

LinearLauncher q4_route_n1024_k5120(int t);
LinearLauncher q4_route_n4096_k5120(int t);
LinearLauncher q4_route_n5120_k6144(int t);
LinearLauncher q4_route_n6144_k5120(int t);
LinearLauncher q4_route_n7168_k5120(int t);
LinearLauncher q4_route_n34816_k5120(int t);
LinearLauncher q4_route_n131072_k5120(int t);
LinearLauncher q4_route_n131072_k2048(int t);
LinearLauncher q4_route_n3456_k1152(int t);
LinearLauncher q4_route_n4304_k1152(int t);

LinearLauncher q5_route_n1024_k5120(int t);
LinearLauncher q5_route_n6144_k5120(int t);
LinearLauncher q5_route_n7168_k5120(int t);
LinearLauncher q5_route_n5120_k6144(int t);
LinearLauncher q5_route_n5120_k17408(int t);
LinearLauncher q5_route_n1152_k1152(int t);
LinearLauncher q5_route_n1152_k4304(int t);

LinearLauncher q6_route_n248320_k5120(int t);
LinearLauncher q6_route_n248320_k2048(int t);
LinearLauncher q6_route_n1152_k1536(int t);

LinearLauncher q8_route_n1024_k2048(int t);
LinearLauncher q8_route_n1024_k5120(int t);
LinearLauncher q8_route_n2048_k4096(int t);
LinearLauncher q8_route_n2048_k4608(int t);
LinearLauncher q8_route_n2048_k16384(int t);
LinearLauncher q8_route_n4608_k4608(int t);
LinearLauncher q8_route_n5120_k4608(int t);
LinearLauncher q8_route_n5120_k6144(int t);
LinearLauncher q8_route_n5120_k10240(int t);
LinearLauncher q8_route_n5120_k17408(int t);
LinearLauncher q8_route_n5120_k25600(int t);
LinearLauncher q8_route_n6144_k5120(int t);
LinearLauncher q8_route_n9216_k2048(int t);
LinearLauncher q8_route_n12288_k2048(int t);
LinearLauncher q8_route_n14336_k5120(int t);
LinearLauncher q8_route_n34816_k5120(int t);
LinearLauncher q8_route_n248320_k5120(int t);

}  // namespace ops::detail
