#include "test_models/test_model.h"

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "artifact/format_names.h"
#include "artifact_writer/artifact_writer.h"
#include "artifact_writer/tensor_encoders.h"
#include "test_models/chat_template.h"
#include "test_models/tokenizer_builder.h"

namespace drelix::tools {

namespace {

using nlohmann::json;

struct Geometry {
  std::uint32_t hidden, vocab, layers, heads, kv_heads, head_dim;
  std::uint32_t gdn_key_heads, gdn_key_dim, gdn_value_heads, gdn_value_dim, conv_kernel;
  std::uint32_t intermediate, max_positions;
  std::uint32_t merges;
  // Sparse MoE (0 experts: dense FFN of `intermediate` width). Routed and
  // shared experts have the same width, as the sparse MoE operation requires.
  std::uint32_t experts = 0, experts_per_token = 0, expert_width = 0;
  // The routing of the real-geometry MoE model (kRoutingGroups below).
  bool grouped_routing = false;
  // Every n-th layer is a full-attention layer, the others linear attention.
  std::uint32_t full_attention_every = 4;
  // Every layer's routed experts bound to the first layer's banks (one copy
  // in the file and on the device), so that a model with many MoE layers
  // stays small.
  bool shared_routed_experts = false;
  // Every linear-attention layer's matrices bound to the first layer's (its
  // norms, gates and convolution stay its own), so that a model with many
  // layers stays small.
  bool shared_linear_layers = false;
  // The tokenizer's public tokens (0: those it learns and adds; more: filler
  // tokens up to this count).
  std::uint32_t public_tokens = 0;
  bool full_attention(std::uint32_t layer) const { return layer % full_attention_every == full_attention_every - 1; }
};

// The mixers keep the head shapes the attention and recurrence operations
// take (16 query heads over 2 KV heads of 256; 128-wide GDN heads).
constexpr Geometry kTiny = {256, 512, 4, 16, 2, 256, 2, 128, 4, 128, 4, 512, 32768, 200};
// Eight experts for eight per token: every expert is taken, so the routing
// weights vary smoothly with the hidden state and no rounding can switch an
// expert (which would make the model's outputs incomparable across
// implementations).
constexpr Geometry kTinyMoe = {256, 512, 4, 16, 2, 256, 2, 128, 4, 128, 4, 0, 32768, 200, 8, 8, 128};
constexpr Geometry kRealGeometry = {2048, 248320, 4, 16, 2, 256, 16, 128, 32, 128, 4, 6144, 262144, 200};
// The 2048-wide geometry with the 30 linear-attention layers speculative
// decoding's state fold is built for, then one full-attention layer, with
// the sparse MoE block of kRealGeometryMoe (its routing too) in every layer:
// at this width the exact tables list the MTP layer's attention input only
// as the MoE model's fused projection (a dense model's MTP layer splits a
// combined projection, which they list at 5120 columns alone). The routed
// experts are one bank shared by all layers.
constexpr Geometry kRealGeometryMtp = {2048, 248320, 31,     16,  2,   256, 16,  128,  32, 128,
                                       4,    0,      262144, 200, 256, 8,   512, true, 31, true};
// The dense 2048-wide geometry with the 30 linear-attention layers of the
// state fold, then one full-attention layer; the linear layers share one
// set of matrices.
constexpr Geometry kRealGeometryFold = {2048, 248320, 31,  16, 2, 256, 16,    128, 32,    128, 4,
                                        6144, 262144, 200, 0,  0, 0,   false, 31,  false, true};
// The 5120-wide geometry with the 48 linear-attention layers of the state
// fold, then one full-attention layer; the linear layers share one set of
// matrices.
constexpr Geometry kRealGeometryAFold = {5120,  248320, 49,  24, 4, 256, 16,    128, 48,    128,  4,
                                         17408, 262144, 200, 0,  0, 0,   false, 49,  false, true, 248077};
// The same with its own vocabulary (no filler tokens), for the echoing MTP
// head of real-geometry-a-mtp.
constexpr Geometry kRealGeometryAMtp = {5120,  248320, 49,  24, 4, 256, 16,    128, 48,    128,  4,
                                        17408, 262144, 200, 0,  0, 0,   false, 49,  false, true};
// The 2048-wide geometry with the sparse MoE block the operation takes: 256
// routed experts of 512, 8 per token, one shared expert of 512.
constexpr Geometry kRealGeometryMoe = {2048, 248320, 4, 16, 2, 256, 16, 128, 32, 128, 4, 0, 262144, 200, 256, 8, 512,
                                       true};
// The 5120-wide geometry (24 query heads over 4 KV heads of 256; 16 key and
// 48 value heads of 128; a 17408-wide FFN) with one linear-attention and
// one full-attention layer: what a counted decode pass needs, since each
// layer's weights are large here.
constexpr Geometry kLayerPairA = {5120, 248320, 2, 24, 4, 256, 16, 128, 48, 128, 4, 17408, 262144, 200, 0, 0, 0,
                                 false, 2};
// The 5120-wide geometry: 24 query heads over 4 KV heads of 256, 16 GDN key
// heads and 48 value heads of 128, a dense FFN of 17408.
constexpr Geometry kRealGeometryA = {5120, 248320, 4, 24, 4, 256, 16, 128, 48, 128, 4, 17408, 262144, 200};

// Routing of the real-geometry MoE model: token v's embedding row carries a
// large value in the routing channel of group g = v % kRoutingGroups
// (channel 64 g: one per 64-column quantisation group, so each row's other
// values keep their resolution), which the final norm zeroes (so the tied
// head ignores it) and the routers weigh by kRoutingWeight for the 8 experts
// of that group (g, g + 32, ..., g + 224). The value outweighs what the
// layers add to the residual stream, so each token takes its group's
// experts with a wide score gap over the rest in every layer, and no
// rounding can switch an expert (which would make the outputs incomparable
// across implementations), while the groups together cover every expert.
constexpr std::uint32_t kRoutingGroups = 32;
constexpr std::uint64_t kRoutingChannelStride = 64;
constexpr float kRoutingChannelValue = 16.0f;
constexpr float kRoutingWeight = 0.5f;

// Deterministic uniform values in [-amplitude, amplitude] from a seed and a
// stream id (SplitMix64), so every tensor's values are reproducible alone.
class Values {
 public:
  Values(std::uint64_t seed, std::uint64_t stream) : state_(seed * 0x9E3779B97F4A7C15ull ^ (stream + 1)) {}
  float next(float amplitude) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double unit = static_cast<double>(z >> 11) * 0x1.0p-53;  // [0, 1)
    return static_cast<float>((2.0 * unit - 1.0) * amplitude);
  }

 private:
  std::uint64_t state_;
};

// One logical parameter stored in a (possibly stacked) parent.
struct Member {
  std::string name;
  std::uint64_t rows;
  std::vector<std::string> inputs;
};

class ModelBuilder {
 public:
  ModelBuilder(ArtifactWriter& writer, std::uint64_t seed) : writer_(writer), seed_(seed) {}

  // A parent [sum of rows, columns] whose members are bound as row ranges (a
  // single member is bound as the whole object).
  // `scale` multiplies the uniform amplitude 1 / sqrt(columns).
  void matrix(const std::string& id, const std::vector<Member>& members, std::uint64_t columns, QType qtype,
              float scale = 1.0f) {
    matrix_adjusted(id, members, columns, qtype, [](std::uint64_t, std::span<float>) {}, scale);
  }

  // matrix() with every row then passed through `adjust` (row index, row values).
  template <typename Adjust>
  void matrix_adjusted(const std::string& id, const std::vector<Member>& members, std::uint64_t columns,
                       QType qtype, Adjust&& adjust, float scale = 1.0f) {
    const float amplitude = scale / std::sqrt(static_cast<float>(columns));
    const std::uint64_t stream = stream_++;
    // Each row's values come from their own stream so row order is free.
    matrix_rows(id, members, columns, qtype, [&](std::uint64_t row, std::span<float> out) {
      Values values(seed_ ^ (stream << 40), row);
      for (float& v : out) v = values.next(amplitude);
      // A direct format's source gets the whole matrix at once (row 0).
      for (std::uint64_t r = 0; r * columns < out.size(); ++r) adjust(row + r, out.subspan(r * columns, columns));
    });
  }

  // The same with every row's values from `source` (row index, row values).
  template <typename Source>
  void matrix_rows(const std::string& id, const std::vector<Member>& members, std::uint64_t columns,
                   QType qtype, Source&& source) {
    if (!share_from_.empty() && id.starts_with(share_from_)) {
      bind_members(share_to_ + id.substr(share_from_.size()), members, columns);
      return;
    }
    std::uint64_t rows = 0;
    for (const Member& m : members) rows += m.rows;
    const std::vector<std::uint64_t> shape{rows, columns};
    writer_.add_tensor(id, qtype, stored_layout(qtype), shape,
                       encode_tensor_rows(qtype, stored_layout(qtype), shape, source));
    bind_members(id, members, columns);
  }

  // While `from` is not empty, a matrix whose id starts with `from` is not
  // written: its members are bound to the parent of the same id under `to`
  // (which matrix() wrote before).
  void share_matrices(std::string from, std::string to) {
    share_from_ = std::move(from);
    share_to_ = std::move(to);
  }

  // Binds members to the row ranges of the parent `id` that matrix() wrote,
  // in order (another set of parameters over the same stored rows).
  void bind_members(const std::string& id, const std::vector<Member>& members, std::uint64_t columns) {
    std::uint64_t row = 0;
    for (const Member& m : members) {
      if (members.size() == 1) {
        writer_.bind_object(m.name, id);
      } else {
        writer_.bind_parts(m.name, {PartRange{id, row * columns, (row + m.rows) * columns}});
      }
      for (const std::string& input : m.inputs) writer_.add_use(m.name, input, "A16Only");
      row += m.rows;
    }
  }

  // A directly stored vector or table bound as a whole object; `adjust`
  // changes the values before they are stored.
  void direct(const std::string& name, std::vector<std::uint64_t> shape, QType qtype, float center,
              float spread, const std::function<void(std::vector<float>&)>& adjust = {}) {
    Values values(seed_, stream_++);
    std::uint64_t count = 1;
    for (std::uint64_t extent : shape) count *= extent;
    std::vector<float> data(count);
    for (float& v : data) v = center + values.next(spread);
    if (adjust) adjust(data);
    writer_.add_tensor(name, qtype, WeightLayout::Direct, shape,
                       encode_tensor(qtype, WeightLayout::Direct, shape, data));
    writer_.bind_object(name, name);
  }

  // Vectors stored back to back in one direct object, each bound as its range.
  void bank(const std::string& id, const std::vector<std::string>& names, std::uint64_t length, float center,
            float spread) {
    Values values(seed_, stream_++);
    std::vector<float> data(names.size() * length);
    for (float& v : data) v = center + values.next(spread);
    const std::vector<std::uint64_t> shape{data.size()};
    writer_.add_tensor(id, QType::BF16, WeightLayout::Direct, shape,
                       encode_tensor(QType::BF16, WeightLayout::Direct, shape, data));
    for (std::uint64_t i = 0; i < names.size(); ++i) {
      writer_.bind_parts(names[i], {PartRange{id, i * length, (i + 1) * length}});
    }
  }

 private:
  ArtifactWriter& writer_;
  std::uint64_t seed_;
  std::uint64_t stream_ = 0;
  std::string share_from_, share_to_;
};

struct Formats {
  QType embedding, head, attention, gdn, attention_output, gdn_output, mlp_gate_up, mlp_down;
  // The sparse MoE block's routed expert banks.
  QType routed_gate_up = QType::Q8_G32_FP16, routed_down = QType::Q8_G32_FP16;
  // The attention and GDN input projections as a Q4 parent (query and key)
  // and a Q5 parent (gate and value; value and z) instead of one parent.
  bool paired_inputs = false;
};

// The models of the 5120-wide geometry, each named by the formats of its
// matrices; every one has the tied Q6 table as token embedding and head.
struct RealGeometryAModel {
  const char* name;
  Formats formats;
};
constexpr QType kQ4 = QType::Q4_G64_FP16, kQ5 = QType::Q5_G64_FP16, kQ6 = QType::Q6_G64_FP16,
                kQ8 = QType::Q8_G32_FP16, kFp8 = QType::FP8, kNvfp4 = QType::NVFP4, kBf16 = QType::BF16;
const RealGeometryAModel kRealGeometryAModels[] = {
    {"real-geometry-a-nvfp4", {kQ6, kQ6, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4}},
    {"real-geometry-a-fp8", {kQ6, kQ6, kFp8, kFp8, kFp8, kFp8, kFp8, kFp8}},
    {"real-geometry-a-q4q5", {kQ6, kQ6, kQ4, kQ4, kQ4, kQ5, kQ4, kQ5, kQ8, kQ8, true}},
    {"real-geometry-a-bf16", {kQ6, kQ6, kBf16, kFp8, kBf16, kFp8, kQ8, kQ8}},
};

const RealGeometryAModel* real_geometry_a(const std::string& name) {
  for (const RealGeometryAModel& model : kRealGeometryAModels)
    if (name == model.name) return &model;
  return nullptr;
}

// The given format where the geometry admits the shape, BF16 otherwise (the
// NVFP4 block scale needs 128-row and 64-column multiples).
QType admitted(QType wanted, std::uint64_t rows, std::uint64_t columns) {
  try {
    const std::vector<std::uint64_t> shape{rows, columns};
    (void)WeightEncoding(wanted, stored_layout(wanted), shape);
    return wanted;
  } catch (const std::invalid_argument&) {
    return QType::BF16;
  }
}

// The fused attention and GDN input projections take one FP8, NVFP4 or Q8
// parent (or a Q4/Q5 pair of parents); a model written in another format
// keeps those two projections in Q8, so its text forward runs.
QType fused_input_format(QType wanted) {
  return wanted == QType::FP8 || wanted == QType::NVFP4 ? wanted : QType::Q8_G32_FP16;
}

// The sparse MoE block in the banks the sparse MoE operation reads: router
// and shared-expert score stacked in one BF16 object, every routed expert's
// gate and up rows interleaved in one object (`routed_gate_up`) and their
// down rows in another (`routed_down`), the shared expert's gate/up and down
// in Q8.
// `output_scale` scales the expert down projections; `bank` names the MoE
// prefix whose routed experts these share (empty: their own).
void sparse_moe_block(ModelBuilder& b, const Geometry& g, const Formats& f, const std::string& p,
                      float output_scale, const std::string& bank) {
  const std::uint64_t h = g.hidden, w = g.expert_width;
  const std::string m = p + "moe/";
  const std::vector<std::string> ffn{p + "ffn_input"};
  const std::vector<Member> router{{m + "router", g.experts, ffn}, {m + "shared_score", 1, ffn}};
  if (g.grouped_routing) {
    const std::uint64_t experts = g.experts;
    b.matrix_adjusted(m + "router_shared_score", router, h, QType::BF16,
                      [experts](std::uint64_t row, std::span<float> out) {
                        if (row < experts) out[row % kRoutingGroups * kRoutingChannelStride] = kRoutingWeight;
                      });
  } else {
    b.matrix(m + "router_shared_score", router, h, QType::BF16);
  }
  std::vector<Member> gate_up, down;
  for (std::uint32_t e = 0; e < g.experts; ++e) {
    const std::string x = m + "experts/" + std::to_string(e) + "/";
    gate_up.push_back({x + "gate", w, ffn});
    gate_up.push_back({x + "up", w, ffn});
    down.push_back({x + "down", h, {x + "product"}});
  }
  if (bank.empty()) {
    b.matrix(m + "experts/gate_up", gate_up, h, f.routed_gate_up);
    b.matrix(m + "experts/down", down, w, f.routed_down, output_scale);
  } else {
    b.bind_members(bank + "experts/gate_up", gate_up, h);
    b.bind_members(bank + "experts/down", down, w);
  }
  b.matrix(m + "shared/gate_up", {{m + "shared/gate", w, ffn}, {m + "shared/up", w, ffn}}, h,
           QType::Q8_G32_FP16);
  b.matrix(m + "shared/down", {{m + "shared/down", h, {m + "shared/product"}}}, w, QType::Q8_G32_FP16,
           output_scale);
}

// The probing draft heads read one channel of their input rows, the mark:
// every vision encoder output row carries kMarkValue there, every token
// embedding row 0, and the target's final norm zeroes the channel, so the
// target's answers ignore it (the block drafters' targets also leave it out
// of their layers' outputs, so their features carry it as well). A head that attends to a marked row pushes its
// proposal along channel kProbeChannel, by kProbeScale over the mean of its
// attention, to the probe token: the output head weighs that channel in the
// probe token's row alone (the target's final norm zeroes it too).
constexpr std::uint64_t kMarkChannel = 7;
constexpr std::uint64_t kProbeChannel = 8;
constexpr float kMarkValue = 64.0f;
constexpr std::uint64_t kProbeToken = kTestModelProbeToken;
constexpr float kProbeScale = 65536.0f;

// `output_scale` scales the projections that write into the residual stream
// (attention or GDN output, MLP or expert down); `expert_bank` as for
// sparse_moe_block. With `clear_mark` those projections leave kMarkChannel
// alone: it holds what the embedding put there through every layer.
void text_block(ModelBuilder& b, const Geometry& g, const Formats& f, const std::string& p, bool attention,
                float output_scale = 1.0f, const std::string& expert_bank = {}, bool clear_mark = false) {
  const auto mark_free = [clear_mark](std::uint64_t row, std::span<float> out) {
    if (clear_mark && row == kMarkChannel) std::fill(out.begin(), out.end(), 0.0f);
  };
  const std::uint64_t h = g.hidden;
  // Norms that scale by (1 + w) are stored zero-centred.
  b.direct(p + "input_norm", {h}, QType::BF16, 0.0f, 0.1f);
  b.direct(p + "post_attention_norm", {h}, QType::BF16, 0.0f, 0.1f);
  if (attention) {
    const std::uint64_t q = std::uint64_t{g.heads} * g.head_dim, kv = std::uint64_t{g.kv_heads} * g.head_dim;
    const std::vector<std::string> in{p + "mixer_input"};
    if (f.paired_inputs) {
      b.matrix(p + "attention/query_key", {{p + "attention/query", q, in}, {p + "attention/key", kv, in}}, h,
               QType::Q4_G64_FP16);
      b.matrix(p + "attention/gate_value", {{p + "attention/gate", q, in}, {p + "attention/value", kv, in}}, h,
               QType::Q5_G64_FP16);
    } else {
      b.matrix(p + "attention/query_key_gate_value",
               {{p + "attention/query", q, in},
                {p + "attention/key", kv, in},
                {p + "attention/gate", q, in},
                {p + "attention/value", kv, in}},
               h, admitted(f.attention, 2 * q + 2 * kv, h));
    }
    b.direct(p + "attention/query_norm", {g.head_dim}, QType::BF16, 0.0f, 0.1f);
    b.direct(p + "attention/key_norm", {g.head_dim}, QType::BF16, 0.0f, 0.1f);
    b.matrix_adjusted(p + "attention/output", {{p + "attention/output", h, {p + "attention/gated_output"}}}, q,
                      admitted(f.attention_output, h, q), mark_free, output_scale);
  } else {
    const std::uint64_t k = std::uint64_t{g.gdn_key_heads} * g.gdn_key_dim;
    const std::uint64_t v = std::uint64_t{g.gdn_value_heads} * g.gdn_value_dim;
    const std::vector<std::string> in{p + "mixer_input"};
    if (f.paired_inputs) {
      b.matrix(p + "gdn/query_key", {{p + "gdn/query", k, in}, {p + "gdn/key", k, in}}, h, QType::Q4_G64_FP16);
      b.matrix(p + "gdn/value_z", {{p + "gdn/value", v, in}, {p + "gdn/z", v, in}}, h, QType::Q5_G64_FP16);
    } else {
      b.matrix(
          p + "gdn/query_key_value_z",
          {{p + "gdn/query", k, in}, {p + "gdn/key", k, in}, {p + "gdn/value", v, in}, {p + "gdn/z", v, in}}, h,
          admitted(f.gdn, 2 * k + 2 * v, h));
    }
    // The gating projection is BF16 in every model: it takes no other format.
    b.matrix(
        p + "gdn/a_b",
        {{p + "gdn/a_projection", g.gdn_value_heads, in}, {p + "gdn/b_projection", g.gdn_value_heads, in}}, h,
        QType::BF16);
    b.direct(p + "gdn/a_log", {g.gdn_value_heads}, QType::FP32, 0.0f, 1.0f);
    b.direct(p + "gdn/dt_bias", {g.gdn_value_heads}, QType::FP32, 0.0f, 0.5f);
    b.direct(p + "gdn/convolution", {g.conv_kernel, 2 * k + v}, QType::BF16, 0.0f, 0.5f);
    b.direct(p + "gdn/norm", {g.gdn_value_dim}, QType::BF16, 1.0f, 0.1f);
    b.matrix_adjusted(p + "gdn/output", {{p + "gdn/output", h, {p + "gdn/gated_output"}}}, v,
                      admitted(f.gdn_output, h, v), mark_free, output_scale);
  }
  const std::vector<std::string> ffn{p + "ffn_input"};
  if (g.experts > 0) {
    sparse_moe_block(b, g, f, p, output_scale, expert_bank);
    return;
  }
  b.matrix(p + "mlp/gate_up", {{p + "mlp/gate", g.intermediate, ffn}, {p + "mlp/up", g.intermediate, ffn}}, h,
           admitted(f.mlp_gate_up, 2ull * g.intermediate, h));
  b.matrix_adjusted(p + "mlp/down", {{p + "mlp/down", h, {p + "mlp/product"}}}, g.intermediate,
                    admitted(f.mlp_down, h, g.intermediate), mark_free, output_scale);
}


// The MTP layer of "tiny-vision-mtp-probe": attention with no query or key
// (every cached column weighs the same) whose values are the mark channel
// of the attention input, written along kProbeChannel; a gate of 0 (so
// sigmoid halves the mean); an FFN that adds almost nothing. Without a mark
// among the columns it attends to, it adds exactly nothing to the echo of
// the target's hidden state.
void probe_mtp_layer(ModelBuilder& b, const Geometry& g, const Formats& f, const std::string& p) {
  const std::uint64_t h = g.hidden;
  const std::uint64_t q = std::uint64_t{g.heads} * g.head_dim, kv = std::uint64_t{g.kv_heads} * g.head_dim;
  b.direct(p + "input_norm", {h}, QType::BF16, 0.0f, 0.1f);
  b.direct(p + "post_attention_norm", {h}, QType::BF16, 0.0f, 0.1f);
  const std::vector<std::string> in{p + "mixer_input"};
  const std::uint64_t values_from = 2 * q + kv;
  b.matrix_rows(p + "attention/query_key_gate_value",
                {{p + "attention/query", q, in},
                 {p + "attention/key", kv, in},
                 {p + "attention/gate", q, in},
                 {p + "attention/value", kv, in}},
                h, admitted(f.attention, 2 * q + 2 * kv, h), [&](std::uint64_t row, std::span<float> out) {
                  for (std::uint64_t r = 0; r * h < out.size(); ++r)
                    for (std::uint64_t c = 0; c < h; ++c)
                      out[r * h + c] = row + r >= values_from && c == kMarkChannel ? 1.0f : 0.0f;
                });
  b.direct(p + "attention/query_norm", {g.head_dim}, QType::BF16, 0.0f, 0.1f);
  b.direct(p + "attention/key_norm", {g.head_dim}, QType::BF16, 0.0f, 0.1f);
  b.matrix_rows(p + "attention/output", {{p + "attention/output", h, {p + "attention/gated_output"}}}, q,
                admitted(f.attention_output, h, q), [&](std::uint64_t row, std::span<float> out) {
                  for (std::uint64_t r = 0; r * q < out.size(); ++r)
                    for (std::uint64_t c = 0; c < q; ++c)
                      out[r * q + c] = row + r == kProbeChannel ? kProbeScale / static_cast<float>(q) : 0.0f;
                });
  const std::vector<std::string> ffn{p + "ffn_input"};
  b.matrix(p + "mlp/gate_up", {{p + "mlp/gate", g.intermediate, ffn}, {p + "mlp/up", g.intermediate, ffn}}, h,
           admitted(f.mlp_gate_up, 2ull * g.intermediate, h));
  b.matrix(p + "mlp/down", {{p + "mlp/down", h, {p + "mlp/product"}}}, g.intermediate,
           admitted(f.mlp_down, h, g.intermediate), 1e-3f);
}

json text_config(const Geometry& g, bool tied) {
  json layer_types = json::array();
  for (std::uint32_t i = 0; i < g.layers; ++i)
    layer_types.push_back(g.full_attention(i) ? "full_attention" : "linear_attention");
  const bool moe = g.experts > 0;
  json config = {
      {"architectures", {moe ? "Qwen3_5MoeForCausalLM" : "Qwen3_5ForCausalLM"}},
      {"model_type", moe ? "qwen3_5_moe_text" : "qwen3_5_text"},
      {"hidden_size", g.hidden},
      {"vocab_size", g.vocab},
      {"num_hidden_layers", g.layers},
      {"max_position_embeddings", g.max_positions},
      {"tie_word_embeddings", tied},
      {"rms_norm_eps", 1e-6},
      {"layer_types", layer_types},
      {"num_attention_heads", g.heads},
      {"num_key_value_heads", g.kv_heads},
      {"head_dim", g.head_dim},
      {"rope_parameters",
       {{"rope_theta", 10000000}, {"partial_rotary_factor", 0.25}, {"mrope_section", {11, 11, 10}}}},
      {"linear_num_key_heads", g.gdn_key_heads},
      {"linear_key_head_dim", g.gdn_key_dim},
      {"linear_num_value_heads", g.gdn_value_heads},
      {"linear_value_head_dim", g.gdn_value_dim},
      {"linear_conv_kernel_dim", g.conv_kernel}};
  if (moe) {
    config["num_experts"] = g.experts;
    config["num_experts_per_tok"] = g.experts_per_token;
    config["moe_intermediate_size"] = g.expert_width;
    config["shared_expert_intermediate_size"] = g.expert_width;
  } else {
    config["intermediate_size"] = g.intermediate;
  }
  return config;
}

// The vision encoder of "tiny-vision": the fixed patch geometry (16-pixel
// patches, 2 frames, 2x2 merge) and the 72-wide heads the two-axis rotary and
// packed attention take, few and narrow otherwise. BF16 throughout.
struct VisionGeometry {
  std::uint32_t depth, hidden, intermediate, heads, position_embeddings;
};
constexpr VisionGeometry kTinyVision = {2, 144, 288, 2, 64};
// The 1152-wide encoder (16 heads of 72, an MLP of 4304) in one layer, the
// width whose shapes the linear tables list.
constexpr VisionGeometry kRealVision = {1, 1152, 4304, 16, 64};
// The formats of the encoder's matrices: every one BF16 in the tiny models;
// in the 1152-wide one each in a format whose linear table lists its shape.
struct VisionFormats {
  QType patch, qkv, output, fc1, fc2, merger;
};
constexpr VisionFormats kTinyVisionFormats = {QType::BF16, QType::BF16, QType::BF16,
                                              QType::BF16, QType::BF16, QType::BF16};
constexpr VisionFormats kRealVisionFormats = {QType::Q6_G64_FP16, QType::Q4_G64_FP16, QType::Q5_G64_FP16,
                                              QType::Q4_G64_FP16, QType::Q5_G64_FP16, QType::Q8_G32_FP16};
constexpr std::uint32_t kPatchWidth = 3 * 2 * 16 * 16;
constexpr std::uint32_t kMergeSquare = 4;

json vision_processor_config(bool video) {
  json config = {{"patch_size", 16},
                 {"temporal_patch_size", 2},
                 {"merge_size", 2},
                 {"image_mean", {0.5, 0.5, 0.5}},
                 {"image_std", {0.5, 0.5, 0.5}},
                 {"size", {{"shortest_edge", 1024}, {"longest_edge", video ? 65536 : 16384}}}};
  if (video) {
    config["fps"] = 2.0;
    config["min_frames"] = 4;
    config["max_frames"] = 768;
  }
  return config;
}

// The channel of the encoder's output rows the probing draft heads read
// (see kMarkChannel), and the value every row carries there; no channel when
// negative.
struct VisionMark {
  std::int64_t channel = -1;
  float value = 0.0f;
};

void vision_component(ArtifactWriter& writer, ModelBuilder& b, const VisionGeometry& v, const VisionFormats& f,
                      std::uint64_t text_hidden, VisionMark mark = {}) {
  writer.add_resource("vision/preprocessor_config.json", vision_processor_config(false).dump());
  writer.add_resource("vision/video_preprocessor_config.json", vision_processor_config(true).dump());
  writer.set_component("vision",
                       {{"model_type", "qwen3_5_vision"},
                        {"depth", v.depth},
                        {"hidden_size", v.hidden},
                        {"intermediate_size", v.intermediate},
                        {"num_heads", v.heads},
                        {"patch_size", 16},
                        {"temporal_patch_size", 2},
                        {"spatial_merge_size", 2},
                        {"num_position_embeddings", v.position_embeddings}},
                       std::string("text"),
                       {{"preprocessor_config.json", "vision/preprocessor_config.json"},
                        {"video_preprocessor_config.json", "vision/video_preprocessor_config.json"}});
  const std::uint64_t h = v.hidden, merged = std::uint64_t{kMergeSquare} * v.hidden;
  b.matrix("vision/patch_embedding", {{"vision/patch_embedding", h, {"vision/patch_input"}}}, kPatchWidth,
           f.patch);
  b.direct("vision/patch_embedding_bias", {h}, QType::BF16, 0.0f, 0.05f);
  b.direct("vision/position_embedding", {v.position_embeddings, h}, QType::BF16, 0.0f, 0.5f);
  for (std::uint32_t i = 0; i < v.depth; ++i) {
    const std::string q = "vision/layers/" + std::to_string(i) + "/";
    // LayerNorm scales are applied as stored, so they are centred on 1.
    b.direct(q + "norm1_weight", {h}, QType::BF16, 1.0f, 0.1f);
    b.direct(q + "norm1_bias", {h}, QType::BF16, 0.0f, 0.05f);
    b.direct(q + "norm2_weight", {h}, QType::BF16, 1.0f, 0.1f);
    b.direct(q + "norm2_bias", {h}, QType::BF16, 0.0f, 0.05f);
    const std::vector<std::string> in{q + "attention_input"};
    b.matrix(q + "attention/qkv",
             {{q + "attention/query", h, in}, {q + "attention/key", h, in}, {q + "attention/value", h, in}},
             h, f.qkv);
    b.bank(q + "attention/qkv_bias",
           {q + "attention/query_bias", q + "attention/key_bias", q + "attention/value_bias"}, h, 0.0f,
           0.05f);
    b.matrix(q + "attention/output", {{q + "attention/output", h, {q + "attention_output"}}}, h, f.output);
    b.direct(q + "attention/output_bias", {h}, QType::BF16, 0.0f, 0.05f);
    b.matrix(q + "mlp/fc1", {{q + "mlp/fc1", v.intermediate, {q + "mlp_input"}}}, h, f.fc1);
    b.direct(q + "mlp/fc1_bias", {v.intermediate}, QType::BF16, 0.0f, 0.05f);
    b.matrix(q + "mlp/fc2", {{q + "mlp/fc2", h, {q + "mlp_activation"}}}, v.intermediate, f.fc2);
    b.direct(q + "mlp/fc2_bias", {h}, QType::BF16, 0.0f, 0.05f);
  }
  b.direct("vision/merger/norm_weight", {h}, QType::BF16, 1.0f, 0.1f);
  b.direct("vision/merger/norm_bias", {h}, QType::BF16, 0.0f, 0.05f);
  b.matrix("vision/merger/fc1", {{"vision/merger/fc1", merged, {"vision/merger/input"}}}, merged,
           f.merger);
  b.direct("vision/merger/fc1_bias", {merged}, QType::BF16, 0.0f, 0.05f);
  b.matrix_adjusted("vision/merger/fc2", {{"vision/merger/fc2", text_hidden, {"vision/merger/activation"}}},
                    merged, f.merger, [&mark](std::uint64_t row, std::span<float> out) {
                      if (static_cast<std::int64_t>(row) == mark.channel) std::fill(out.begin(), out.end(), 0.0f);
                    });
  b.direct("vision/merger/fc2_bias", {text_hidden}, QType::BF16, 0.0f, 0.05f, [&mark](std::vector<float>& w) {
    if (mark.channel >= 0) w[static_cast<std::size_t>(mark.channel)] = mark.value;
  });
}

// The block draft heads of "tiny-dflash" and "tiny-dflash2": the 32 query
// and 8 KV heads of 128 the draft attention operations take, a sliding and a
// full-attention layer (so both draft contexts exist), features from target
// layers 1 and 3, and the last vocabulary row as the mask token. The DFlash2
// settings are the ones its operations take (kernel 2, groups of 16, rank
// 256, top 16).
struct DraftGeometry {
  std::uint32_t heads, kv_heads, head_dim, intermediate, window;
  std::vector<std::string> layer_types;
  std::vector<std::uint32_t> target_layers;
  // The mask token (-1: the last vocabulary row).
  std::int64_t mask_token = -1;
  // The draft layers write a thousandth into the residual stream and the
  // candidate selector's pairwise term is as small, so every draft is the
  // head's answer to the mask token's embedding: with a mask token the
  // target repeats, drafts are accepted wherever it does.
  bool echo = false;
  // The probing head (see kMarkChannel): it attends, evenly, to the mark of
  // every context position (the encoder rows' mark in the features of the
  // first target layer it reads) and to nothing of its block, and writes
  // the mean along kProbeChannel; its other paths add almost nothing.
  bool probe = false;
};
const DraftGeometry kTinyDraft = {32, 8, 128, 512, 2048, {"sliding_attention", "full_attention"}, {1, 3}};
// The full-size draft heads: five draft layers (the count the fused context
// materialisation is built for) with the target's MLP width and a window of
// 2048. The DFlash head of the 2048-wide model alternates sliding and full
// layers and reads the features of target layers 1 and 3; the DFlash2 head
// of the 5120-wide layer pair is all sliding and reads both of its layers.
// (A full model's head reads five.)
const DraftGeometry kRealGeometryDraft = {
    32,
    8,
    128,
    6144,
    2048,
    {"sliding_attention", "full_attention", "sliding_attention", "full_attention", "sliding_attention"},
    {1, 3}};
const DraftGeometry kLayerPairADraft2 = {
    32, 8, 128, 17408, 2048, std::vector<std::string>(5, "sliding_attention"), {0, 1}};
// The echoing heads of the state fold's models: DFlash at 2048 columns fed
// by target layers 1 and 29 (two, the feature projection's Q8 table lists
// 2048 x 4096), DFlash2 at 5120 fed by five layers (the NVFP4 5120 x 25600
// projection of a full model's head). Their mask tokens are tokens the
// target emits on the emulated cases' prompts.
constexpr std::int64_t kFoldMaskB = 125, kFoldMaskA = 36;
const DraftGeometry kFoldDraft = {
    32,
    8,
    128,
    6144,
    2048,
    {"sliding_attention", "full_attention", "sliding_attention", "full_attention", "sliding_attention"},
    {1, 29},
    kFoldMaskB,
    true};
const DraftGeometry kFoldADraft2 = {
    32,         8,   128, 17408, 2048, std::vector<std::string>(5, "sliding_attention"), {1, 12, 24, 36, 47},
    kFoldMaskA, true};
struct DFlash2Settings {
  std::uint32_t conv_kernel, conv_group, selector_rank, selector_top_k;
};
constexpr DFlash2Settings kTinyDFlash2 = {2, 16, 256, 16};

// The formats of a draft head's matrices: the tiny heads take the model's
// matrix format wherever the shape admits it; the full-size heads the
// formats their operations list: Q8 throughout at 2048 columns; at 5120 the
// feature projection Q8 (only Q8 lists 5120 x 10240) and the rest NVFP4.
struct DraftFormats {
  QType feature, qkv, context, output, gate_up, down, conv, selector;
  // The context keys and values are the key and value rows of the layer's
  // query/key/value parent (the Q8 paired projection of 2048 columns reads
  // them there).
  bool context_in_qkv = false;
};
DraftFormats tiny_draft_formats(QType m, const DraftGeometry& d, std::uint64_t h) {
  const std::uint64_t q = std::uint64_t{d.heads} * d.head_dim, kv = std::uint64_t{d.kv_heads} * d.head_dim;
  return {admitted(m, h, d.target_layers.size() * h),
          fused_input_format(m),
          admitted(m, kv, h),
          admitted(m, h, q),
          admitted(m, 2ull * d.intermediate, h),
          admitted(m, h, d.intermediate),
          QType::BF16,
          QType::BF16};
}
constexpr DraftFormats kRealGeometryDFlashFormats = {kQ8, kQ8, kQ8, kQ8, kQ8, kQ8, kBf16, kBf16, true};
constexpr DraftFormats kLayerPairADFlash2Formats = {kQ8,    kNvfp4, kNvfp4, kNvfp4,
                                                    kNvfp4, kNvfp4, kNvfp4, kNvfp4};
constexpr DraftFormats kFoldADFlash2Formats = {kNvfp4, kNvfp4, kNvfp4, kNvfp4,
                                               kNvfp4, kNvfp4, kNvfp4, kNvfp4};

json draft_config(const DraftGeometry& d, const Geometry& g, bool dflash2) {
  const std::int64_t mask = d.mask_token >= 0 ? d.mask_token : std::int64_t{g.vocab} - 1;
  json flash = {{"target_layer_ids", d.target_layers}, {"mask_token_id", mask}};
  if (dflash2) {
    flash["conv_kernel_size"] = kTinyDFlash2.conv_kernel;
    flash["conv_group_size"] = kTinyDFlash2.conv_group;
    flash["selector_rank"] = kTinyDFlash2.selector_rank;
    flash["selector_top_k"] = kTinyDFlash2.selector_top_k;
  }
  return {{"architectures", {dflash2 ? "DFlash2DraftModel" : "DFlashDraftModel"}},
          {"model_type", "qwen3"},
          {"intermediate_size", d.intermediate},
          {"num_attention_heads", d.heads},
          {"num_key_value_heads", d.kv_heads},
          {"head_dim", d.head_dim},
          {"num_hidden_layers", d.layer_types.size()},
          {"max_position_embeddings", g.max_positions},
          {"rms_norm_eps", 1e-6},
          {"rope_parameters", {{"rope_theta", 10000000}}},
          {"layer_types", d.layer_types},
          {"sliding_window", d.window},
          {"dflash_config", flash}};
}

void draft_component(ArtifactWriter& writer, ModelBuilder& b, const Geometry& g, const DraftGeometry& d,
                     const DraftFormats& f, bool dflash2) {
  const std::string c = dflash2 ? "dflash2" : "dflash";
  writer.set_component(c, draft_config(d, g, dflash2), std::string("text"));
  const std::uint64_t h = g.hidden, features = d.target_layers.size() * h;
  const std::uint64_t q = std::uint64_t{d.heads} * d.head_dim, kv = std::uint64_t{d.kv_heads} * d.head_dim;
  const float residual = d.echo || d.probe ? 1e-3f : 1.0f;
  const bool probe = d.probe;
  // Sets every row of a probing head's matrix from `value` (row, column).
  const auto rows_of = [](std::uint64_t columns, auto value) {
    return [columns, value](std::uint64_t row, std::span<float> out) {
      for (std::uint64_t c = 0; c < columns; ++c) out[c] = value(row, c);
    };
  };
  if (probe) {
    // The mark channel of the context input is that of the first feature.
    b.matrix_adjusted(c + "/feature_projection", {{c + "/feature_projection", h, {c + "/target_features"}}},
                      features, f.feature, [](std::uint64_t row, std::span<float> out) {
                        if (row == kMarkChannel) {
                          for (std::uint64_t c = 0; c < out.size(); ++c) out[c] = c == kMarkChannel ? 1.0f : 0.0f;
                        } else {
                          out[kMarkChannel] = 0.0f;
                        }
                      });
  } else {
    b.matrix(c + "/feature_projection", {{c + "/feature_projection", h, {c + "/target_features"}}}, features,
             f.feature);
  }
  // Draft norms scale by w as stored, so they are centred on 1.
  b.direct(c + "/context_norm", {h}, QType::BF16, 1.0f, 0.1f);
  b.direct(c + "/final_norm", {h}, QType::BF16, 1.0f, 0.1f);
  for (std::size_t i = 0; i < d.layer_types.size(); ++i) {
    const std::string p = c + "/layers/" + std::to_string(i) + "/";
    const std::vector<std::string> in{p + "query_projection_input"}, context{c + "/context_input"};
    b.direct(p + "input_norm", {h}, QType::BF16, 1.0f, 0.1f);
    b.direct(p + "post_attention_norm", {h}, QType::BF16, 1.0f, 0.1f);
    const auto nothing = [](std::uint64_t, std::uint64_t) { return 0.0f; };
    if (probe) {
      b.matrix_adjusted(
          p + "attention/query_key_value",
          {{p + "attention/query", q, in}, {p + "attention/key", kv, in}, {p + "attention/value", kv, in}}, h,
          f.qkv, rows_of(h, nothing));
    } else {
      b.matrix(p + "attention/query_key_value",
               {{p + "attention/query", q, in}, {p + "attention/key", kv, in}, {p + "attention/value", kv, in}},
               h, f.qkv);
    }
    if (probe) {
      b.matrix_adjusted(p + "attention/context_key", {{p + "attention/context_key", kv, context}}, h, f.context,
                        rows_of(h, nothing));
      b.matrix_adjusted(p + "attention/context_value", {{p + "attention/context_value", kv, context}}, h,
                        f.context, rows_of(h, [](std::uint64_t, std::uint64_t c) {
                          return c == kMarkChannel ? 1.0f : 0.0f;
                        }));
    } else if (f.context_in_qkv) {
      const std::string parent = p + "attention/query_key_value";
      writer.bind_parts(p + "attention/context_key", {PartRange{parent, q * h, (q + kv) * h}});
      writer.bind_parts(p + "attention/context_value", {PartRange{parent, (q + kv) * h, (q + 2 * kv) * h}});
      writer.add_use(p + "attention/context_key", context[0], "A16Only");
      writer.add_use(p + "attention/context_value", context[0], "A16Only");
    } else {
      b.matrix(p + "attention/context_key", {{p + "attention/context_key", kv, context}}, h, f.context);
      b.matrix(p + "attention/context_value", {{p + "attention/context_value", kv, context}}, h, f.context);
    }
    b.direct(p + "attention/query_norm", {d.head_dim}, QType::BF16, 1.0f, 0.1f);
    b.direct(p + "attention/key_norm", {d.head_dim}, QType::BF16, 1.0f, 0.1f);
    if (probe) {
      b.matrix_adjusted(p + "attention/output", {{p + "attention/output", h, {p + "attention_output"}}}, q,
                        f.output, rows_of(q, [q](std::uint64_t row, std::uint64_t) {
                          return row == kProbeChannel ? kProbeScale / static_cast<float>(q) : 0.0f;
                        }));
    } else {
      b.matrix(p + "attention/output", {{p + "attention/output", h, {p + "attention_output"}}}, q, f.output,
               residual);
    }
    const std::vector<std::string> mlp{p + "mlp_input"};
    b.matrix(p + "mlp/gate_up", {{p + "mlp/gate", d.intermediate, mlp}, {p + "mlp/up", d.intermediate, mlp}},
             h, f.gate_up);
    b.matrix(p + "mlp/down", {{p + "mlp/down", h, {p + "mlp_product"}}}, d.intermediate, f.down, residual);
    if (!dflash2) continue;
    const std::string x = "dflash2/layers/" + std::to_string(i) + "/";
    const std::uint64_t rows = 2ull * kTinyDFlash2.conv_kernel * (h / kTinyDFlash2.conv_group);
    for (const std::string conv : {"attention_conv", "mlp_conv"}) {
      // The probing head's kernels are even and fixed, so its attention's
      // mean keeps its sign through them.
      b.direct(x + conv + "/base_kernel", {2, kTinyDFlash2.conv_kernel, h}, QType::BF16, probe ? 0.5f : 0.0f,
               probe ? 0.0f : 0.5f);
      b.matrix_adjusted(x + conv + "/kernel_projection",
                        {{x + conv + "/kernel_projection", rows, {x + conv + "_input"}}}, h, f.conv,
                        [probe](std::uint64_t, std::span<float> out) {
                          if (probe) std::fill(out.begin(), out.end(), 0.0f);
                        });
    }
  }
  if (!dflash2) return;
  const std::string s = "dflash2/candidate_selector/";
  const std::uint64_t rank = kTinyDFlash2.selector_rank;
  b.matrix(s + "hidden_projection", {{s + "hidden_projection", rank, {"dflash2/final_hidden"}}}, h,
           f.selector, residual);
  b.matrix(s + "predecessor_codebook", {{s + "predecessor_codebook", g.vocab, {}}}, rank, f.selector);
  b.matrix(s + "successor_codebook", {{s + "successor_codebook", g.vocab, {}}}, rank, f.selector);
}

}  // namespace

const std::vector<std::string>& test_model_names() {
  static const std::vector<std::string> names = {"tiny",
                                                 "tiny-mtp",
                                                 "tiny-moe",
                                                 "real-geometry",
                                                 "real-geometry-moe",
                                                 "real-geometry-mtp",
                                                 "real-geometry-dflash",
                                                 "real-geometry-vision",
                                                 "real-geometry-a-nvfp4",
                                                 "real-geometry-a-fp8",
                                                 "real-geometry-a-q4q5",
                                                 "real-geometry-a-bf16",
                                                 "layer-pair-a-nvfp4",
                                                 "layer-pair-a-fp8",
                                                 "layer-pair-a-q4q5",
                                                 "layer-pair-a-bf16-attention",
                                                 "layer-pair-a-nvfp4-dflash2",
                                                 "real-geometry-spec-dflash",
                                                 "real-geometry-a-spec-dflash2",
                                                 "real-geometry-a-mtp",
                                                 "tiny-vision",
                                                 "tiny-dflash",
                                                 "tiny-dflash2",
                                                 "tiny-mtp-echo",
                                                 "tiny-vision-mtp-echo",
                                                 "tiny-vision-mtp-probe",
                                                 "tiny-vision-dflash-probe",
                                                 "tiny-vision-dflash2-probe",
                                                 "tiny-vision-dflash",
                                                 "tiny-vision-dflash2"};
  return names;
}

namespace {

// The weight formats of the 5120-wide models, by name; false for another name.
bool layer_pair_a_formats(const std::string& model, Formats& formats) {
  constexpr QType kQ4 = QType::Q4_G64_FP16, kQ5 = QType::Q5_G64_FP16, kQ6 = QType::Q6_G64_FP16;
  constexpr QType kNv = QType::NVFP4, kFp8 = QType::FP8;
  if (model == "layer-pair-a-nvfp4") {
    formats = Formats{kQ6, kQ6, kNv, kNv, kNv, kNv, kNv, kNv};
  } else if (model == "layer-pair-a-nvfp4-dflash2") {
    // The DFlash2 head's top-k proposal reads an FP8 or Q8 table.
    formats = Formats{kFp8, kFp8, kNv, kNv, kNv, kNv, kNv, kNv};
  } else if (model == "layer-pair-a-bf16-attention") {
    formats = Formats{kQ6, kQ6, QType::BF16, kNv, kNv, kNv, kNv, kNv};
  } else if (model == "layer-pair-a-fp8") {
    formats = Formats{kFp8, kFp8, kFp8, kFp8, kFp8, kFp8, kFp8, kFp8};
  } else if (model == "layer-pair-a-q4q5") {
    formats = Formats{kQ6, kQ6, kQ4, kQ4, kQ5, kQ5, kQ4, kQ5};
    formats.paired_inputs = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

ArtifactWriter build_test_model(const TestModelOptions& options) {
  const bool real_moe = options.model == "real-geometry-moe";
  const bool real_mtp = options.model == "real-geometry-mtp";
  const bool real_dflash = options.model == "real-geometry-dflash";
  const bool real_vision = options.model == "real-geometry-vision";
  const bool fold_dflash = options.model == "real-geometry-spec-dflash";
  const bool fold_dflash2 = options.model == "real-geometry-a-spec-dflash2";
  const bool fold_mtp = options.model == "real-geometry-a-mtp";
  Formats a_formats{};
  const bool layer_pair = layer_pair_a_formats(options.model, a_formats);
  const RealGeometryAModel* real_a = real_geometry_a(options.model);
  const bool real = options.model == "real-geometry" || real_moe || real_mtp || real_dflash || real_vision ||
                    real_a != nullptr || layer_pair || fold_dflash || fold_dflash2 || fold_mtp;
  const bool mtp_probe = options.model == "tiny-vision-mtp-probe";
  const bool dflash_probe = options.model == "tiny-vision-dflash-probe";
  const bool dflash2_probe = options.model == "tiny-vision-dflash2-probe";
  const bool draft_probe = dflash_probe || dflash2_probe;
  const bool probe = mtp_probe || draft_probe;
  const bool vision_echo = options.model == "tiny-vision-mtp-echo" || mtp_probe;
  const bool echo = options.model == "tiny-mtp-echo" || vision_echo || real_mtp || fold_mtp;
  const bool mtp = options.model == "tiny-mtp" || echo;
  const bool moe = options.model == "tiny-moe";
  const bool vision_dflash = options.model == "tiny-vision-dflash" || dflash_probe;
  const bool vision_dflash2 = options.model == "tiny-vision-dflash2" || dflash2_probe;
  const bool vision =
      options.model == "tiny-vision" || real_vision || vision_echo || vision_dflash || vision_dflash2;
  const bool pair_dflash2 = options.model == "layer-pair-a-nvfp4-dflash2";
  const bool dflash = options.model == "tiny-dflash" || vision_dflash || real_dflash || fold_dflash;
  const bool dflash2 = options.model == "tiny-dflash2" || vision_dflash2 || pair_dflash2 || fold_dflash2;
  if (!real && !mtp && !moe && !vision && !dflash && !dflash2 && options.model != "tiny")
    throw std::invalid_argument("unknown test model: " + options.model);
  const Geometry& g = real_a         ? kRealGeometryA
                      : layer_pair   ? kLayerPairA
                      : fold_dflash  ? kRealGeometryFold
                      : fold_dflash2 ? kRealGeometryAFold
                      : fold_mtp     ? kRealGeometryAMtp
                      : real_moe     ? kRealGeometryMoe
                      : real_mtp     ? kRealGeometryMtp
                      : real         ? kRealGeometry
                      : moe          ? kTinyMoe
                                     : kTiny;
  // The real geometries' MTP input projection is Q8, as their MTP layer's
  // matrices.
  const QType m = real_mtp || fold_mtp ? QType::Q8_G32_FP16 : options.matrix_format;
  Formats formats =
      real_a ? real_a->formats
      : real ? Formats{QType::Q6_G64_FP16, QType::Q6_G64_FP16, QType::Q8_G32_FP16, QType::Q8_G32_FP16,
                     QType::Q8_G32_FP16, QType::Q8_G32_FP16, QType::Q8_G32_FP16, QType::Q8_G32_FP16}
           : Formats{QType::BF16, m, fused_input_format(m), fused_input_format(m), m, m, m, m};
  if (layer_pair) formats = a_formats;
  // The top-k proposal head of DFlash2 reads an FP8 or Q8 table.
  if (fold_dflash2) formats = Formats{kFp8, kFp8, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4};
  if (fold_mtp) formats = Formats{kQ6, kQ6, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4};
  if (real_moe || real_mtp) {
    // The routed experts as Q4 gate/up with Q5 down.
    formats.routed_gate_up = QType::Q4_G64_FP16;
    formats.routed_down = QType::Q5_G64_FP16;
  }

  ArtifactWriter writer;
  const TokenizerFiles tokenizer = build_test_tokenizer(g.merges, g.public_tokens);
  if (tokenizer.token_count > g.vocab) throw std::logic_error("test tokenizer exceeds the embedding rows");
  writer.add_resource("text/tokenizer.json", tokenizer.tokenizer_json);
  writer.add_resource("text/tokenizer_config.json", tokenizer.tokenizer_config_json);
  writer.add_resource("text/chat_template.jinja", test_chat_template());
  writer.add_resource("text/generation_config.json", tokenizer.generation_config_json);
  writer.set_component("text", text_config(g, real), {},
                       {{"tokenizer.json", "text/tokenizer.json"},
                        {"tokenizer_config.json", "text/tokenizer_config.json"},
                        {"chat_template.jinja", "text/chat_template.jinja"},
                        {"generation_config.json", "text/generation_config.json"}});

  ModelBuilder b(writer, options.seed);
  const std::uint64_t h = g.hidden;
  std::vector<std::string> head_inputs{"text/final_hidden"};
  if (mtp) head_inputs.push_back("mtp/final_hidden");
  if (dflash) head_inputs.push_back("dflash/final_hidden");
  if (dflash2) head_inputs.push_back("dflash2/final_hidden");
  if (real) {
    // Tied: one Q6 table serves as the token embedding and the output head.
    // Rows from the first filler token on are an eighth as large, so that
    // the head's answer is one of the tokens text encodes to, by the margins
    // a 387-token domain has.
    const std::uint32_t first_filler = g.public_tokens > 0 ? tokenizer.first_filler : g.vocab;
    b.matrix_adjusted("text/embedding", {{"text/output_head", g.vocab, head_inputs}}, h, formats.head,
                      [&g, first_filler](std::uint64_t row, std::span<float> out) {
                        if (g.grouped_routing)
                          out[row % kRoutingGroups * kRoutingChannelStride] = kRoutingChannelValue;
                        if (row >= first_filler)
                          for (float& v : out) v *= 0.125f;
                      });
    writer.bind_object("text/token_embedding", "text/embedding");
  } else {
    b.direct("text/token_embedding", {g.vocab, h}, QType::BF16, 0.0f, 1.0f,
             [&](std::vector<float>& rows) {
               if (!probe) return;
               for (std::uint64_t v = 0; v < g.vocab; ++v) {
                 rows[v * h + kMarkChannel] = 0.0f;
                 // A block drafter's block starts from token embeddings.
                 if (draft_probe) rows[v * h + kProbeChannel] = 0.0f;
               }
             });
    b.matrix_adjusted("text/output_head", {{"text/output_head", g.vocab, head_inputs}}, h,
                      admitted(formats.head, g.vocab, h), [probe](std::uint64_t row, std::span<float> out) {
                        if (probe && row == kProbeToken) out[kProbeChannel] = 8.0f;
                      });
  }
  b.direct("text/final_norm", {h}, QType::BF16, 0.0f, 0.1f, [&g, probe](std::vector<float>& w) {
    if (probe) w[kMarkChannel] = w[kProbeChannel] = -1.0f;  // (1 + w) = 0
    if (!g.grouped_routing) return;
    for (std::uint32_t group = 0; group < kRoutingGroups; ++group) w[group * kRoutingChannelStride] = -1.0f;  // (1 + w) = 0
  });
  // The 31-layer model's layers write less into the residual stream, so
  // that it sums to about what the 4-layer models' does; the 49-layer MTP
  // model's less again, so that its target repeats a token where its echoing
  // head's draft is accepted.
  const float layer_scale = real_mtp || fold_dflash ? 0.35f
                            : fold_dflash2          ? 0.29f
                            : fold_mtp              ? 0.12f
                                                    : 1.0f;
  for (std::uint32_t i = 0; i < g.layers; ++i) {
    const std::string bank = g.shared_routed_experts && i > 0 ? "text/layers/0/moe/" : "";
    const std::string p = "text/layers/" + std::to_string(i) + "/";
    const bool shared = g.shared_linear_layers && i > 0 && !g.full_attention(i);
    b.share_matrices(shared ? p : "", "text/layers/0/");
    text_block(b, g, formats, p, g.full_attention(i), layer_scale, bank, draft_probe);
  }
  b.share_matrices("", "");
  if (mtp) {
    writer.set_component("mtp", {{"architectures", {g.experts > 0 ? "Qwen3_5MoeMTP" : "Qwen3_5MTP"}}},
                         std::string("text"));
    if (echo) {
      // The input projection passes the target's hidden state through
      // (the second half of its input) and the layer adds almost nothing.
      b.matrix_rows("mtp/input_projection", {{"mtp/input_projection", h, {"mtp/stem_input"}}}, 2 * h,
                    admitted(m, h, 2 * h), [h, mtp_probe](std::uint64_t row, std::span<float> out) {
                      // A direct format's source gets the whole matrix at once.
                      for (std::uint64_t r = 0; r * 2 * h < out.size(); ++r) {
                        // The probing head's mark channel comes from the embedding instead.
                        const std::uint64_t from = mtp_probe && row + r == kMarkChannel ? row + r : h + row + r;
                        for (std::uint64_t c = 0; c < 2 * h; ++c) out[r * 2 * h + c] = c == from ? 1.0f : 0.0f;
                      }
                    });
    } else {
      b.matrix("mtp/input_projection", {{"mtp/input_projection", h, {"mtp/stem_input"}}}, 2 * h,
               admitted(m, h, 2 * h));
    }
    const float norm_spread = echo ? 0.0f : 0.1f;
    b.direct("mtp/embedding_norm", {h}, QType::BF16, 0.0f, norm_spread);
    b.direct("mtp/hidden_norm", {h}, QType::BF16, 0.0f, norm_spread);
    b.direct("mtp/final_norm", {h}, QType::BF16, 0.0f, norm_spread);
    // Its own routed experts, scaled with the rest of the layer.
    if (mtp_probe) {
      probe_mtp_layer(b, g, formats, "mtp/layers/0/");
    } else {
      // Geometry A's MTP layer is Q8 throughout.
      const Formats q8{kQ6, kQ6, kQ8, kQ8, kQ8, kQ8, kQ8, kQ8};
      text_block(b, g, fold_mtp ? q8 : formats, "mtp/layers/0/", true, echo ? 1e-3f : 1.0f);
    }
  }
  if (vision) {
    const VisionMark mark =
        probe ? VisionMark{static_cast<std::int64_t>(kMarkChannel), kMarkValue} : VisionMark{};
    vision_component(writer, b, real_vision ? kRealVision : kTinyVision,
                     real_vision ? kRealVisionFormats : kTinyVisionFormats, h, mark);
  }
  if (real_dflash) {
    draft_component(writer, b, g, kRealGeometryDraft, kRealGeometryDFlashFormats, false);
  } else if (pair_dflash2) {
    draft_component(writer, b, g, kLayerPairADraft2, kLayerPairADFlash2Formats, true);
  } else if (fold_dflash) {
    draft_component(writer, b, g, kFoldDraft, kRealGeometryDFlashFormats, false);
  } else if (fold_dflash2) {
    draft_component(writer, b, g, kFoldADraft2, kFoldADFlash2Formats, true);
  } else if (dflash || dflash2) {
    DraftGeometry draft = kTinyDraft;
    draft.probe = draft_probe;
    draft_component(writer, b, g, draft, tiny_draft_formats(m, kTinyDraft, g.hidden), dflash2);
  }
  writer.metadata() = {{"name", "drelix-test-" + options.model}};
  writer.provenance() = {
      {"generator", "drelix-make-test-model"},
      {"seed", options.seed},
      {"matrix_format", real ? std::string("fixed") : std::string(artifact::qtype_name(m))}};
  return writer;
}

std::vector<std::filesystem::path> write_test_model(const std::filesystem::path& path,
                                                    const TestModelOptions& options) {
  const ArtifactWriter writer = build_test_model(options);
  WriteOptions write;
  write.part_payload_bytes = options.part_payload_bytes;
  Values id(options.seed, 0xE17);
  for (auto& byte : write.entry_id) byte = static_cast<std::uint8_t>(id.next(128.0f) + 128.0f);
  return writer.write(path, write);
}

}  // namespace drelix::tools
