// The weight formats the MoE tests name in their cases.
#pragma once

#include "core/weight_encoding.h"

namespace ops {

inline constexpr drelix::QType Q4 = drelix::QType::Q4_G64_FP16, Q5 = drelix::QType::Q5_G64_FP16,
                               Q6 = drelix::QType::Q6_G64_FP16, Q8 = drelix::QType::Q8_G32_FP16;

}  // namespace ops
