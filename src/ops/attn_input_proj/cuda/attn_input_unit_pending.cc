// CUDA backend of the attn_input_proj launches whose kernel units are not
// built yet: refused before anything is enqueued, naming the format and shape.
#include "ops/attn_input_proj/attn_input_unit_pending.h"

#include <stdexcept>
#include <string>

namespace ops::detail {
namespace {

// Puts the qtype number and the shape into the message, so a 14336 by 5120 weight ends it with
// "shape 14336x5120". Being noreturn, it can stand as the whole body of each launch below.
[[noreturn]] void refuse(const drelix::Weight& weight, const char* path) {
  throw std::logic_error(std::string("attn_input_proj: no kernel unit is built for the ") + path +
                         " path of qtype " + std::to_string(static_cast<int>(weight.qtype)) + " shape " +
                         std::to_string(weight.rows) + "x" + std::to_string(weight.k));
}

}  // namespace

// Only the weight is named, because the message needs nothing else. The throw reaches the caller
// directly, with the stream untouched.
void launch_attn_input_unit_pending(const drelix::Tensor&, const drelix::Weight& weight,
                                    const AttnInputPlanes&, cudaStream_t, const char*) {
  refuse(weight, "A16");
}

void launch_fp8_attn_input_a8_unit_pending(const drelix::Tensor&, const drelix::Weight& weight,
                                           const AttnInputPlanes&, const Fp8A8Workspace&, cudaStream_t,
                                           const char*) {
  // No quantiser runs ahead of the refusal, so the activation workspace stays unwritten.
  refuse(weight, "A8");
}

void launch_nvfp4_attn_input_a4_unit_pending(const drelix::Tensor&, const drelix::Weight& weight,
                                             const AttnInputPlanes&, const Nvfp4A4Workspace&, cudaStream_t,
                                             const char*) {
  refuse(weight, "A4");
}

}  // namespace ops::detail
