// Host page records of the Host KV arena and the cost plans of KV page
// transfers. A host page record holds every plane of one 64-token page, each
// plane at a 256-aligned offset with its heads consecutive (the element order
// of a PageMajor device page), so one page of a plane is one contiguous copy.
// Pure host arithmetic; no state, no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/paged_kv_geometry.h"

namespace drelix {

struct HostKVPagePlane {
  std::uint64_t offset = 0;              // bytes from the record start
  std::uint64_t page_payload_bytes = 0;  // the plane's bytes per page
  std::uint64_t head_payload_bytes = 0;  // the plane's bytes per page and head
  bool operator==(const HostKVPagePlane&) const = default;
};

struct HostKVPageLayout {
  PagedKVGeometry geometry;
  std::vector<HostKVPagePlane> planes;  // one per geometry plane, in order
  std::uint64_t page_stride = 0;        // bytes of one host page record
  bool operator==(const HostKVPageLayout&) const = default;
};

// std::invalid_argument for an empty geometry or a non-positive plane,
// std::overflow_error when a size leaves 64 bits.
HostKVPageLayout make_host_kv_page_layout(const PagedKVGeometry& geometry);

struct HostKVTransferPlan {
  std::uint64_t bytes = 0;
  std::uint32_t operations = 0;
  bool operator==(const HostKVTransferPlan&) const = default;
};

struct DeviceKVCopyPlan {
  std::uint64_t bytes = 0;
  std::uint32_t operations = 0;
  bool operator==(const DeviceKVCopyPlan&) const = default;
};

// Bytes and 2-D copies of moving `pages` pages that form `runs` runs of
// consecutive device pages between the device pool and host records.
HostKVTransferPlan plan_host_kv_transfers(const HostKVPageLayout& layout, std::uint32_t pages,
                                          std::uint32_t runs);
// Bytes and copies of `pages` device page-to-page copies.
DeviceKVCopyPlan plan_device_kv_copies(const HostKVPageLayout& layout, std::uint32_t pages);

}  // namespace drelix
