#pragma once
// Tensor-memory-accelerator primitives: a tensor map (the 128-byte record
// of a tiled global tensor that a bulk tensor copy reads), its host-side
// encoding, and the device-side copy of one box into shared memory that
// completes on a transaction barrier (mbarrier complete_tx). On the cuda
// backend the map is encoded by the driver's tiled encoding, reached at run
// time through the runtime's driver entry-point lookup, and the copy is
// cp.async.bulk.tensor; under DRELIX_DEVICE_EMULATION the map is our own
// record and the copy the emulated one (backend/sim/tensor_map.h).
//
// Maps are passed to kernels by value as __grid_constant__ parameters, so a
// launch needs no device allocation and is safe inside graph capture.
// Included only by .cu files.

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "ops/common/memory.cuh"

#if defined(DRELIX_DEVICE_EMULATION)
#include "backend/sim/tensor_map.h"
#define __grid_constant__
#else
#include <cuda.h>
#include <cudaTypedefs.h>
#endif

namespace ops {

struct alignas(64) TensorMap {
  std::uint64_t opaque[16];
};
static_assert(sizeof(TensorMap) == 128);

enum class TensorMapElement : std::uint8_t { U8, Bf16 };

// A row-major tiled tensor: `rank` dimensions, dims[0] contiguous, strides
// in bytes of dimensions 1 .. rank - 1, a box of box[i] elements per
// dimension, unit element strides, no interleave, zeros for elements
// outside the tensor, optionally the 128- or 64-byte swizzle and the
// 128-byte L2 promotion (none by default).
struct TiledTensorMapShape {
  TensorMapElement element = TensorMapElement::Bf16;
  std::uint32_t rank = 0;
  std::uint64_t dims[5] = {};
  std::uint64_t strides[4] = {};
  std::uint32_t box[5] = {};
  bool swizzle_128b = false;
  bool swizzle_64b = false;        // the 64-byte swizzle (instead of 128)
  bool l2_promotion_128b = false;  // 128-byte L2 promotion
};

// Encodes the map of the tensor at `address` into `map`. Returns the empty
// string on success, else the driver's error text ("CUDA error" when it has
// none). Thread-safe.
inline std::string encode_tiled_tensor_map(TensorMap& map, const void* address,
                                           const TiledTensorMapShape& shape) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::TensorMapRecord r;
  r.address = reinterpret_cast<std::uint64_t>(address);
  r.rank = shape.rank;
  r.element_bytes = shape.element == TensorMapElement::Bf16 ? 2 : 1;
  r.swizzle_bytes = shape.swizzle_128b ? 128 : shape.swizzle_64b ? 64 : 0;
  for (int i = 0; i < 5; ++i) {
    r.dims[i] = shape.dims[i];
    r.box[i] = shape.box[i];
  }
  for (int i = 0; i < 4; ++i) r.strides[i] = shape.strides[i];
  return ::drelix::sim::encode_tiled_tensor_map(&map, r) ? std::string() : std::string("invalid argument");
#else
  struct Driver {
    PFN_cuTensorMapEncodeTiled_v12000 encode = nullptr;
    PFN_cuGetErrorString_v6000 error_string = nullptr;
  };
  static const Driver driver = [] {
    Driver d;
    void* function = nullptr;
    cudaDriverEntryPointQueryResult found{};
    if (cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &function, 12000, cudaEnableDefault,
                                         &found) == cudaSuccess &&
        found == cudaDriverEntryPointSuccess) {
      d.encode = reinterpret_cast<PFN_cuTensorMapEncodeTiled_v12000>(function);
    }
    function = nullptr;
    if (cudaGetDriverEntryPointByVersion("cuGetErrorString", &function, 6000, cudaEnableDefault, &found) ==
            cudaSuccess &&
        found == cudaDriverEntryPointSuccess) {
      d.error_string = reinterpret_cast<PFN_cuGetErrorString_v6000>(function);
    }
    return d;
  }();
  if (driver.encode == nullptr) return "CUDA error";
  cuuint64_t dims[5];
  cuuint64_t strides[4];
  cuuint32_t box[5];
  cuuint32_t element_strides[5];
  for (int i = 0; i < 5; ++i) {
    dims[i] = shape.dims[i];
    box[i] = shape.box[i];
    element_strides[i] = 1;
  }
  for (int i = 0; i < 4; ++i) strides[i] = shape.strides[i];
  const CUresult result = driver.encode(
      reinterpret_cast<CUtensorMap*>(&map),
      shape.element == TensorMapElement::Bf16 ? CU_TENSOR_MAP_DATA_TYPE_BFLOAT16
                                              : CU_TENSOR_MAP_DATA_TYPE_UINT8,
      shape.rank, const_cast<void*>(address), dims, strides, box, element_strides,
      CU_TENSOR_MAP_INTERLEAVE_NONE,
      shape.swizzle_128b  ? CU_TENSOR_MAP_SWIZZLE_128B
      : shape.swizzle_64b ? CU_TENSOR_MAP_SWIZZLE_64B
                          : CU_TENSOR_MAP_SWIZZLE_NONE,
      shape.l2_promotion_128b ? CU_TENSOR_MAP_L2_PROMOTION_L2_128B : CU_TENSOR_MAP_L2_PROMOTION_NONE,
      CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE);
  if (result == CUDA_SUCCESS) return std::string();
  const char* text = nullptr;
  if (driver.error_string == nullptr || driver.error_string(result, &text) != CUDA_SUCCESS ||
      text == nullptr) {
    return "CUDA error";
  }
  return text;
#endif
}

// The block's dynamic shared memory as T*, 1024-byte aligned as swizzled
// bulk copies need (the emulated block's base is always so aligned).
template <typename T>
__device__ __forceinline__ T* tma_dynamic_shared() {
#if defined(DRELIX_DEVICE_EMULATION)
  return dynamic_shared<T>();
#else
  extern __shared__ __align__(1024) unsigned char ops_tma_dynamic_shared_bytes[];
  return reinterpret_cast<T*>(ops_tma_dynamic_shared_bytes);
#endif
}

// The two-dimensional form of tma_load_3d (a 512-byte aligned destination
// for the 64-byte swizzle), into the calling block's own shared memory (the
// shared::cta destination form): unlike the cluster-wide form it needs no
// call in the compiled code, so a kernel that moves registers between its
// warpgroups (setmaxnreg) keeps the move.
__device__ __forceinline__ void tma_load_2d(void* destination, const TensorMap* map, std::uint64_t* barrier,
                                            int c0, int c1) {
#if defined(DRELIX_DEVICE_EMULATION)
  const int coords[2] = {c0, c1};
  ::drelix::sim::bulk_tensor_copy(destination, map, barrier, coords, 2);
#else
  asm volatile(
      "cp.async.bulk.tensor.2d.shared::cta.global.tile.mbarrier::complete_tx::bytes [%0], [%1, {%2, %3}], "
      "[%4];\n" ::"r"(smem_addr(destination)),
      "l"(reinterpret_cast<std::uint64_t>(map)), "r"(c0), "r"(c1), "r"(smem_addr(barrier))
      : "memory");
#endif
}

// Copies the box of `map` at element coordinates {c0, c1, c2} into shared
// `destination` (1024-byte aligned for a swizzled map); its bytes count
// against `barrier`'s transaction count when they land. Elements outside
// the tensor arrive as zeros. `map` must point at a __grid_constant__
// kernel parameter (or another global-state copy of the map).
__device__ __forceinline__ void tma_load_3d(void* destination, const TensorMap* map, std::uint64_t* barrier,
                                            int c0, int c1, int c2) {
#if defined(DRELIX_DEVICE_EMULATION)
  const int coords[3] = {c0, c1, c2};
  ::drelix::sim::bulk_tensor_copy(destination, map, barrier, coords, 3);
#else
  asm volatile(
      "cp.async.bulk.tensor.3d.shared::cluster.global.tile.mbarrier::complete_tx::bytes [%0], [%1, {%2, %3, "
      "%4}], [%5];\n" ::"r"(smem_addr(destination)),
      "l"(reinterpret_cast<std::uint64_t>(map)), "r"(c0), "r"(c1), "r"(c2), "r"(smem_addr(barrier))
      : "memory");
#endif
}

}  // namespace ops
