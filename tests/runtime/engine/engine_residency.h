// What an engine over the tiny model keeps between requests, counted two
// ways: as the program's accounting counts it (Device Main KV pages, Device
// and Host StateImage slots, active lanes) and as its retained owners hold
// it (the private continuations and shared prefixes of the context cache).
// On an idle engine the two agree: a page or an image that the accounting
// counts and no owner holds was lost by the requests that came before.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/model_engine.h"

namespace drelix::testing {

struct EngineResidency {
  models::qwen3_5::ContextResources counted;  // the program's resource usage, but Backend and Host KV
  // What the owners hold: distinct Device Main KV pages, distinct images
  // with a Device and with a Host replica. Lanes stay 0: owners hold none.
  models::qwen3_5::ContextResources owned;
  std::uint32_t owners = 0;  // live private continuations and shared prefixes
  bool pinned = false;       // a page or a shared prefix still pinned
  bool in_flight = false;    // an image still bound to a copy or with a pending replica
};

// Read under the engine's execution lock.
inline EngineResidency engine_residency(const Engine& engine) {
  namespace q = models::qwen3_5;
  EngineResidency r;
  dynamic_cast<const runtime::ModelEngine&>(engine.impl()).with_program([&](q::Program& program) {
    q::ProgramImpl& impl = *program.impl();
    const q::SequenceStorage& storage = impl.storage();
    const q::KvAddressSpaceTable& spaces = impl.main_spaces();
    const q::StateImageStore* images = storage.stores().state_images;
    std::vector<std::uint32_t> pages, device_images, host_images;
    auto add_bundle = [&](const q::KvAddressBundle& bundle) {
      if (!bundle.present) return;
      for (std::uint32_t i = 0; i < spaces.mapped_pages(bundle.main); ++i) {
        const q::LogicalKvPageHandle page = spaces.page_at(bundle.main, i);
        r.pinned = r.pinned || spaces.page_store().pin_count(page) != 0;
        if (spaces.page_store().has_device_replica(page) &&
            std::find(pages.begin(), pages.end(), page.slot) == pages.end())
          pages.push_back(page.slot);
      }
    };
    auto add_image = [&](const q::StateImageHandle& handle) {
      if (images == nullptr || handle.empty() || !images->is_live(handle)) return;
      const q::StateImageSlot& slot = images->slot(handle);
      r.in_flight = r.in_flight || slot.binding || slot.pending_device_present || slot.pending_host_present;
      auto note = [&](std::vector<std::uint32_t>& seen) {
        if (std::find(seen.begin(), seen.end(), handle.slot) == seen.end()) seen.push_back(handle.slot);
      };
      if (slot.device_present) note(device_images);
      if (slot.host_present) note(host_images);
    };
    for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
      if (storage.private_header(slot).state == q::SlotState::free) continue;
      const q::PrivateContinuation& c = storage.continuation(slot);
      ++r.owners;
      add_bundle(c.bundle);
      add_image(c.primary);
      add_image(c.execution);
      if (c.rewrite_present) add_image(c.rewrite);
      if (c.reserved_destination_present) add_image(c.reserved_destination);
      for (const q::LongAnchor& anchor : c.long_anchors) add_image(anchor.image);
    }
    for (std::uint32_t slot = 0; slot < storage.config().shared_capacity; ++slot) {
      if (storage.shared_header(slot).state == q::SlotState::free) continue;
      const q::SharedPrefix& prefix = storage.shared_prefix(slot);
      ++r.owners;
      r.pinned = r.pinned || prefix.pin_count != 0;
      add_bundle(prefix.bundle);
      add_image(prefix.checkpoint);
    }
    r.counted = storage.resource_usage();
    // Backend KV (the tiny models' MTP and DFlash caches) and Host KV bytes
    // are not counted by owner here.
    r.counted.backend_kv_pages = 0;
    r.counted.host_kv_bytes = 0;
    r.owned.main_kv_pages = static_cast<std::uint32_t>(pages.size());
    r.owned.state_images = static_cast<std::uint32_t>(device_images.size());
    r.owned.host_state_images = static_cast<std::uint32_t>(host_images.size());
  });
  return r;
}

// Waits (up to 10 s) until the scheduler holds no request, then expects
// every lane free and every counted page and image held by an owner; the
// published statistics agree with the program's accounting.
inline void expect_engine_idle_and_resources_owned(const Engine& engine) {
  EngineRuntimeStatistics s = engine.runtime_statistics();
  auto busy = [](const EngineRuntimeStatistics& x) {
    return x.running != 0 || x.waiting != 0 || x.materializing != 0 || x.capture_pending != 0 ||
           x.terminal_pending != 0;
  };
  for (int i = 0; i < 10000 && busy(s); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s = engine.runtime_statistics();
  }
  EXPECT_EQ(s.running, 0u);
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.materializing, 0u);
  EXPECT_EQ(s.capture_pending, 0u);
  EXPECT_EQ(s.terminal_pending, 0u);
  const EngineResidency r = engine_residency(engine);
  EXPECT_EQ(r.counted.lanes, 0u);
  EXPECT_EQ(r.counted.main_kv_pages, r.owned.main_kv_pages) << "Device Main KV pages no owner holds";
  EXPECT_EQ(r.counted.state_images, r.owned.state_images) << "Device StateImage slots no owner holds";
  EXPECT_EQ(r.counted.host_state_images, r.owned.host_state_images) << "Host StateImage slots no owner holds";
  EXPECT_FALSE(r.pinned);
  EXPECT_FALSE(r.in_flight);
  EXPECT_EQ(s.device_main_kv_pages, r.counted.main_kv_pages);
  EXPECT_EQ(s.device_state_slots, r.counted.state_images);
  EXPECT_EQ(s.host_state_slots, r.counted.host_state_images);
}

}  // namespace drelix::testing
