#include "core/host_kv_layout.h"

#include <limits>
#include <stdexcept>

namespace drelix {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kRecordAlignment = 256;

std::uint64_t multiply(std::uint64_t a, std::uint64_t b, const char* overflow) {
  if (a != 0 && b > kMaxU64 / a) throw std::overflow_error(overflow);
  return a * b;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b, const char* overflow) {
  if (b > kMaxU64 - a) throw std::overflow_error(overflow);
  return a + b;
}

std::uint64_t align_up(std::uint64_t value, const char* overflow) {
  if (value > kMaxU64 - (kRecordAlignment - 1)) throw std::overflow_error(overflow);
  return (value + kRecordAlignment - 1) & ~(kRecordAlignment - 1);
}

bool has_matching_planes(const HostKVPageLayout& layout) {
  return !layout.planes.empty() && layout.planes.size() == layout.geometry.planes.size();
}

std::uint64_t payload_per_page(const HostKVPageLayout& layout, const char* overflow) {
  std::uint64_t total = 0;
  for (const HostKVPagePlane& plane : layout.planes) {
    total = add(total, plane.page_payload_bytes, overflow);
  }
  return total;
}

std::uint32_t to_u32(std::uint64_t value, const char* too_large) {
  if (value > std::numeric_limits<std::uint32_t>::max()) throw std::overflow_error(too_large);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

HostKVPageLayout make_host_kv_page_layout(const PagedKVGeometry& geometry) {
  if (geometry.page_tokens == 0 || geometry.planes.empty()) {
    throw std::invalid_argument("Host KV page geometry is empty");
  }
  HostKVPageLayout layout;
  layout.geometry = geometry;
  std::uint64_t cursor = 0;
  for (const PagedKVPlaneGeometry& plane : geometry.planes) {
    if (plane.width < 1 || plane.heads < 1) {
      throw std::invalid_argument("Host KV plane geometry must be positive");
    }
    HostKVPagePlane record;
    record.offset = align_up(cursor, "Host KV plane alignment overflow");
    record.head_payload_bytes =
        multiply(multiply(dtype_size(plane.dtype), geometry.page_tokens, "Host KV head payload overflow"),
                 static_cast<std::uint64_t>(plane.width), "Host KV head payload overflow");
    record.page_payload_bytes = multiply(record.head_payload_bytes, static_cast<std::uint64_t>(plane.heads),
                                         "Host KV plane payload overflow");
    cursor = add(record.offset, record.page_payload_bytes, "Host KV page payload overflow");
    layout.planes.push_back(record);
  }
  layout.page_stride = align_up(cursor, "Host KV page record alignment overflow");
  return layout;
}

HostKVTransferPlan plan_host_kv_transfers(const HostKVPageLayout& layout, std::uint32_t pages,
                                          std::uint32_t runs) {
  if (pages == 0) return {};
  if (runs < 1 || runs > pages || !has_matching_planes(layout)) {
    throw std::invalid_argument("Host KV transfer geometry is invalid");
  }
  HostKVTransferPlan plan;
  plan.bytes = multiply(pages, payload_per_page(layout, "Host KV transfer payload overflow"),
                        "Host KV transfer payload overflow");
  std::uint64_t per_run = 0;
  for (const PagedKVPlaneGeometry& plane : layout.geometry.planes) {
    const std::uint64_t copies =
        layout.geometry.order == PagedKVPlaneLayout::HeadMajor ? static_cast<std::uint64_t>(plane.heads) : 1u;
    per_run = add(per_run, copies, "Host KV transfer operation count overflow");
  }
  plan.operations = to_u32(multiply(runs, per_run, "Host KV transfer operation count overflow"),
                           "Host KV transfer operation count exceeds uint32");
  return plan;
}

DeviceKVCopyPlan plan_device_kv_copies(const HostKVPageLayout& layout, std::uint32_t pages) {
  if (pages == 0) return {};
  if (!has_matching_planes(layout)) throw std::invalid_argument("Device KV copy geometry is invalid");
  DeviceKVCopyPlan plan;
  plan.bytes = multiply(pages, payload_per_page(layout, "Device KV copy payload overflow"),
                        "Device KV copy payload overflow");
  plan.operations = to_u32(multiply(pages, layout.planes.size(), "Device KV copy operation count overflow"),
                           "Device KV copy operation count exceeds uint32");
  return plan;
}

}  // namespace drelix
