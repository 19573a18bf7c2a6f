/*
 * Gives an operation its scratch as one arena allocation sized from its layout, and rejects
 * impossible sizing intervals.
 */
#include "ops/launcher/workspace.h"

#include <stdexcept>

namespace ops::detail {

namespace {
constexpr std::uint64_t kWorkspaceAlignment = 256;
}  // namespace

drelix::DeviceSpan carve_workspace(drelix::DeviceArena& arena,
                                   const drelix::WorkspaceLayout& layout) {
  // One constant rounds the total and aligns the base: 300 bytes of regions reserve 512.
  const std::uint64_t bytes = layout.total_bytes(kWorkspaceAlignment);
  if (bytes == 0) return drelix::DeviceSpan{};
  return arena.allocate(bytes, kWorkspaceAlignment);
}

void require_workspace_interval(std::int64_t lo, std::int64_t hi, const char* message) {
  if (lo < 1 || hi < lo) throw std::invalid_argument(message);
}

}  // namespace ops::detail
