#pragma once
// The rotary frequency tables in constant memory (one copy per translation
// unit) and the RopeTables view of them for device code.

#include "ops/kernel/rope_math.h"
#include "ops/kernel/rope_tables.h"

namespace ops::kernel {

static __constant__ float kTextRopeInvFrequency[32] = {DRELIX_TEXT_ROPE_INV_FREQUENCY};
static __constant__ float kVisionRopeInvFrequency[18] = {DRELIX_VISION_ROPE_INV_FREQUENCY};

__device__ __forceinline__ RopeTables device_rope_tables() {
  return RopeTables{kTextRopeInvFrequency, kVisionRopeInvFrequency};
}

}  // namespace ops::kernel
