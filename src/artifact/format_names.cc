/*
 * Maps weight format and layout codes to the names used in artifacts and back, through two
 * constant tables that are scanned from the top. Each table serves both directions, so one new row
 * is enough for a name to be both parsed and printed. Parsing throws on a name without a row,
 * while the reverse lookup returns an empty view.
 */
#include "artifact/format_names.h"

#include <string>

#include "artifact/artifact_error.h"

namespace drelix::artifact {

namespace {

struct FormatName {
  std::string_view name;
  QType qtype;
};

struct LayoutName {
  std::string_view name;
  WeightLayout layout;
};

// Searched in this row order.
constexpr FormatName kFormats[] = {
    {"bf16", QType::BF16},
    {"fp32", QType::FP32},
    {"int32", QType::INT32},
    {"q4_g64_fp16", QType::Q4_G64_FP16},
    {"q5_g64_fp16", QType::Q5_G64_FP16},
    {"q6_g64_fp16", QType::Q6_G64_FP16},
    {"q8_g32_fp16", QType::Q8_G32_FP16},
    {"nvfp4", QType::NVFP4},
    {"fp8_e4m3fn_row_bf16", QType::FP8},
};

constexpr LayoutName kLayouts[] = {
    {"contiguous_le_v1", WeightLayout::Direct},
    {"row_split_k128_v1", WeightLayout::RowSplit},
    {"row_scale_v1", WeightLayout::RowScale},
    {"block_scale_k16_m128x4_v1", WeightLayout::BlockScale},
};

}  // namespace

// The view points at a string literal in the table, so it stays valid for the whole run.
std::string_view qtype_name(QType qtype) {
  for (const auto& row : kFormats) {
    if (row.qtype == qtype) return row.name;
  }
  return {};
}

QType parse_qtype(std::string_view name) {
  for (const auto& row : kFormats) {
    if (row.name == name) return row.qtype;
  }
  throw ArtifactError("unknown tensor format: " + std::string(name));
}

WeightLayout parse_weight_layout(std::string_view name) {
  for (const auto& row : kLayouts) {
    if (row.name == name) return row.layout;
  }
  throw ArtifactError("unknown tensor layout: " + std::string(name));
}

std::string_view weight_layout_name(WeightLayout layout) {
  for (const auto& row : kLayouts) {
    if (row.layout == layout) return row.name;
  }
  return {};
}

}  // namespace drelix::artifact
