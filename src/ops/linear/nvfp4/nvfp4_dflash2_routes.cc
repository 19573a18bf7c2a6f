/*
 * Runs an A16 product as a series of small token pieces, each with the instance compiled for its
 * size and K. The chunk tables are built at compile time by composing instance names and looking
 * up their indices, so a call only searches the shapes and indexes a table. The public route
 * functions all forward to route_dflash2, which takes the shape from the weight rather than from
 * the function called.
 */
#include "ops/linear/nvfp4/nvfp4_dflash2_routes.h"

#include <iterator>
#include <stdexcept>
#include <string_view>

#include "ops/linear/nvfp4/nvfp4_instance_index.h"
#include "ops/linear/nvfp4/nvfp4_instance_launch.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/nvfp4/nvfp4_linear.h"

namespace ops::detail {
namespace {

using drelix::Tensor;
using drelix::Weight;

// "<base><piece>_k<k>" (no piece number when piece is 0), the name the
// instance table gives a chunk launch.
struct InstanceName {
  // Holds 32 characters with no bounds test of its own; in constant evaluation a write past the
  // end is a compile error. The longest name built here, dsimt32c_k25600, takes 15.
  char text[32]{};
  std::size_t size = 0;
  constexpr void add(std::string_view s) {
    for (const char c : s) text[size++] = c;
  }
  // Digits come out lowest first and are copied back in reverse: 5120 is collected as 0, 2, 1, 5.
  // The do-while loop still writes one digit for zero. Negative values are not handled.
  constexpr void add(int value) {
    char digits[12]{};
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (count > 0) text[size++] = digits[--count];
  }
  constexpr std::string_view view() const { return {text, size}; }
};

// The index of a chunk launch; a name missing from the table does not
// compile.
constexpr std::uint16_t chunk_instance(std::string_view base, int piece, int k) {
  // chunk_instance("dsimt", 2, 5120) looks up dsimt2_k5120, and piece 0 with base gemv gives
  // gemv_k5120.
  InstanceName name;
  name.add(base);
  if (piece > 0) name.add(piece);
  name.add("_k");
  name.add(k);
  return nvfp4_instance_index(name.view());
}

constexpr Nvfp4Dflash2ChunkTable chunk_table(int k) {
  Nvfp4Dflash2ChunkTable t;
  t.static_k = k;
  t.one = chunk_instance("gemv", 0, k);
  t.two = chunk_instance("dsimt", 2, k);
  // The 4 belongs to the base because a letter follows it; passing it as the piece number would
  // put it after the c.
  t.three_to_four = chunk_instance("dsimt4c", 0, k);
  t.twenty_nine_to_31 = chunk_instance("dsimt32c", 0, k);
  t.thirty_two = chunk_instance("dsimt", 32, k);
  // Sizes 5 to 28 fill slots 0 to 23, the whole array.
  for (int c = 5; c <= 28; ++c) t.by_size[static_cast<std::size_t>(c - 5)] = chunk_instance("dsimt", c, k);
  return t;
}

// The second number and the chunk_table argument must agree, because the argument alone decides
// which static K is launched. constexpr forces the name lookups to happen during compilation.
constexpr Nvfp4Dflash2Shape kShapes[] = {{5120, 25600, chunk_table(25600)},
                                         {6144, 5120, chunk_table(5120)},
                                         {5120, 4096, chunk_table(4096)},
                                         {1280, 5120, chunk_table(5120)},
                                         {256, 5120, chunk_table(5120)}};

void route_dflash2(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t stream) {
  const Nvfp4Dflash2ChunkTable& table = nvfp4_dflash2_shape(w.rows, w.k).chunks;
  // 70 tokens become pieces of 32, 32 and 6 at offsets 0, 32 and 64. Input and output are sliced
  // alike on the token dimension, so each piece writes its own columns.
  for_each_nvfp4_dflash2_piece(x.ne[1], [&](std::int64_t offset, std::int32_t count) {
    const auto first = static_cast<std::int32_t>(offset);
    const Tensor x_piece = x.slice(1, first, count);
    const Tensor out_piece = out.slice(1, first, count);
    // Alpha holds only the weight divisor: the activations stay unquantised here, unlike in the A4
    // record, which divides by both.
    const Nvfp4A16Operands o{x_piece.data, w.qdata, w.scales, w.rows, w.k, count, 1.0f / w.weight_divisor};
    launch_nvfp4_a16_instance(nvfp4_dflash2_chunk(table, count), o, w, x_piece, out_piece, stream);
  });
}

}  // namespace

std::span<const Nvfp4Dflash2Shape> nvfp4_dflash2_shapes() { return kShapes; }

// The reference points into a static table and stays valid for the whole program.
const Nvfp4Dflash2Shape& nvfp4_dflash2_shape(std::int32_t n, std::int32_t k) {
  for (const Nvfp4Dflash2Shape& s : kShapes) {
    if (s.n == n && s.k == k) return s;
  }
  throw std::logic_error("nvfp4 linear: no DFlash2 routes for this shape");
}

// Each test relies on the ones before it. A count of 3 takes the 4-token instance, 7 takes
// by_size[2] and 30 takes the shared 29-to-31 instance. The range check comes first because a
// count below 1 would otherwise reach the table with a negative index.
std::uint16_t nvfp4_dflash2_chunk(const Nvfp4Dflash2ChunkTable& table, std::int32_t count) {
  if (count < 1 || count > kNvfp4Dflash2PieceTokens)
    throw std::logic_error("nvfp4 DFlash2 A16 chunk exceeds shape capacity");
  if (count == 1) return table.one;
  if (count == 2) return table.two;
  if (count <= 4) return table.three_to_four;
  if (count <= 28) return table.by_size[static_cast<std::size_t>(count - 5)];
  return count < 32 ? table.twenty_nine_to_31 : table.thirty_two;
}

void nvfp4_route_n5120_k25600_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_dflash2(x, w, out, s);
}
void nvfp4_route_n6144_k5120_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_dflash2(x, w, out, s);
}
void nvfp4_route_n5120_k4096_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_dflash2(x, w, out, s);
}
void nvfp4_route_n1280_k5120_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_dflash2(x, w, out, s);
}
void nvfp4_route_n256_k5120_a16(const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
  route_dflash2(x, w, out, s);
}

}  // namespace ops::detail
