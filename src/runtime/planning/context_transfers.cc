#include "runtime/planning/context_transfers.h"

namespace drelix::models::qwen3_5 {

ContextTransfer make_kv_transfer_work(ContextResourceClass resource_class, TransferDirection direction,
                                      const HostKVPageLayout& layout, std::uint32_t pages,
                                      std::uint32_t runs) {
  ContextTransfer t;
  t.resource_class = resource_class;
  t.direction = direction;
  t.pages = pages;
  if (direction == TransferDirection::DeviceToDevice) {
    const DeviceKVCopyPlan plan = plan_device_kv_copies(layout, pages);
    t.work = TransferWork{plan.bytes, plan.operations};
  } else {
    const HostKVTransferPlan plan = plan_host_kv_transfers(layout, pages, runs);
    t.work = TransferWork{plan.bytes, plan.operations};
  }
  t.amount = t.work.bytes;
  return t;
}

ContextTransfer make_state_transfer_work(const StateImageHostLayout& layout, TransferDirection direction,
                                         bool dflash_only) {
  const StateImageTransferWork work =
      dflash_only ? dflash_state_transfer_work(layout) : state_image_transfer_work(layout);
  ContextTransfer t;
  t.resource_class = ContextResourceClass::StateImage;
  t.direction = direction;
  t.amount = 1;
  t.pages = 0;
  t.work = TransferWork{work.payload_bytes, work.operations};
  return t;
}

}  // namespace drelix::models::qwen3_5
