/*
 * Matches a geometry against the instance table and turns the match into a launch plan, throwing
 * before any plan is returned if the geometry is refused.
 */
#include "ops/gdn_input_proj/gdn_projected_conv_plan.h"

#include <stdexcept>

#include "core/shape_admission.h"

namespace ops::detail {

GdnProjectedConvPlan plan_gdn_projected_conv(std::int32_t channels, std::int32_t query_width,
                                             std::int32_t key_width, std::int32_t value_width,
                                             std::int32_t columns, std::int32_t rows) {
  GdnProjectedConvPlan plan;
  int first = -1;
  // The first match wins, so the entry with static columns must stand before the general one of
  // the same widths. Widths of 10240 channels with W 4 and one row take index 0; W 4 with two rows
  // falls through to index 1.
  for (int i = 0; i < static_cast<int>(std::size(kGdnProjectedConvInstances)); ++i) {
    const GdnProjectedConvInstance& s = kGdnProjectedConvInstances[i];
    const bool widths = s.channels == channels && s.query_width == query_width && s.key_width == key_width &&
                        s.value_width == value_width;
    const bool columns_fit = s.static_columns == 0 || (s.static_columns == columns && rows == 1);
    if (widths && columns_fit) {
      first = i;
      break;
    }
  }
  // The sum is widened to 64 bits so that large widths cannot overflow before the comparison.
  const bool consistent = channels > 0 && query_width > 0 && key_width > 0 && value_width > 0 &&
                          static_cast<std::int64_t>(query_width) + key_width + value_width == channels;
  // Rows become the grid's y extent, hence the upper bound.
  if (columns < 1 || rows < 1 || rows > static_cast<std::int32_t>(kMaxGridYZ) || !consistent ||
      !drelix::admits_kernel_shape(first >= 0)) {
    throw std::invalid_argument("GDN projected-conv received an unregistered geometry");
  }
  plan.instance = first;
  const std::uint32_t threads =
      first >= 0 ? static_cast<std::uint32_t>(kGdnProjectedConvInstances[first].threads) : 256u;
  plan.launch.kernel = "gdn_projected_conv_kernel";
  // Rounds up so a partial block still covers the last channels: 10240 channels give 64 blocks of
  // 160 threads or 40 of 256.
  plan.launch.grid = {static_cast<std::uint32_t>((channels + threads - 1) / threads),
                      static_cast<std::uint32_t>(rows), 1};
  plan.launch.block = {threads, 1, 1};
  return plan;
}

}  // namespace ops::detail
