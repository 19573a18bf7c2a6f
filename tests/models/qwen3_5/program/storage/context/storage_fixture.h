// A sequence storage over small real stores: a Main KV pool (and optionally a
// Backend one) with address-space tables, StateImage slots with a Host state
// pool, a Host KV arena with its extent store, and the round state's step
// scalars. Helpers build bound and retained sequences, and snapshot() takes
// every field an operation may change, so that a refused operation can be
// shown to change nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "core/host_kv_layout.h"
#include "kv_test_support.h"
#include "models/qwen3_5/program/kv_test_fixture.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "models/qwen3_5/program/state_image_store_test_access.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"
#include "models/qwen3_5/state/state_test_support.h"

namespace drelix::models::qwen3_5::testing {

using drelix::test_errors::expect_error;

struct FakeHooks : SequenceStorageHooks {
  bool has_context_transaction() const noexcept override { return transaction; }
  bool has_pending_batch() const noexcept override { return pending; }
  bool is_claimed_by_materialization(std::uint32_t slot, std::uint64_t generation) const noexcept override {
    return transaction && claimed_slot == slot && claimed_generation == generation;
  }
  bool transaction = false;
  bool pending = false;
  std::uint32_t claimed_slot = 0xFFFFFFFFu;
  std::uint64_t claimed_generation = 0;
};

struct StateFixture {
  StateFixture()
      : layout(plan_state_image_device_layout(workspace, small_geometry())),
        backing(workspace.total_bytes(256)),
        slots(backing.span(), layout),
        pool(slots.host_layout_, 2),
        store(slots, &pool, 5) {}
  WorkspaceLayout workspace;
  StateImageDeviceLayout layout;
  drelix::testing_support::Backing backing;
  StateImageSlots slots;
  HostStatePool pool;
  StateImageStore store;
};

struct StorageOptions {
  bool backend = false;
  DecodeBackend decode = DecodeBackend::ordinary;
  std::uint32_t lanes = 3;
  std::uint32_t private_capacity = 3;
  std::uint32_t shared_capacity = 2;
  std::uint32_t long_anchor_capacity = 2;
  std::int32_t main_physical_pages = 8;
  std::uint32_t pages_per_space = 4;
  std::uint32_t spaces = 3;
  std::uint32_t max_context = 256;
};

inline const Program* fake_program(int which = 0) {
  static int anchors[2];
  return reinterpret_cast<const Program*>(&anchors[which]);
}

struct StorageFixture {
  explicit StorageFixture(StorageOptions o = {})
      : options(o),
        main(o.main_physical_pages, o.pages_per_space, o.spaces),
        host_layout(make_host_kv_page_layout(main.pool.cache.geometry())),
        arena(6 * host_layout.page_stride, std::span(&host_layout, 1)),
        extents(arena, 6 * host_layout.page_stride),
        scalars(6 * 256),
        storage(fake_program(), config(o), stores(o), device(), &hooks) {}

  SequenceStorageConfig config(const StorageOptions& o) const {
    SequenceStorageConfig c;
    c.lanes = o.lanes;
    c.private_capacity = o.private_capacity;
    c.shared_capacity = o.shared_capacity;
    c.long_anchor_capacity = o.long_anchor_capacity;
    c.max_context = o.max_context;
    c.decode_backend = o.decode;
    c.execution_options = {7, 9};
    return c;
  }
  SequenceStorageStores stores(const StorageOptions& o) {
    SequenceStorageStores s;
    s.main_kv = &main.table;
    s.backend_kv = o.backend ? &backend.table : nullptr;
    s.state_images = &state.store;
    s.state_slots = &state.slots;
    s.host_states = &state.pool;
    s.host_kv_extents = &extents;
    s.host_kv_arena = &arena;
    return s;
  }
  Tensor scalar(int i) const { return Tensor(scalars.arena.base() + 256 * i, DType::I32, {1}); }
  SequenceStorageDevice device() const {
    SequenceStorageDevice d;
    d.step_text_kv_row = scalar(0);
    d.step_backend_kv_row = scalar(1);
    d.step_token = scalar(2);
    d.step_position = scalar(3);
    d.step_rope_delta = scalar(4);
    return d;
  }
  std::int32_t read_scalar(int i) const {
    cudaDeviceSynchronize();
    return *reinterpret_cast<const std::int32_t*>(scalar(i).data);
  }
  void write_scalar(int i, std::int32_t v) const { *reinterpret_cast<std::int32_t*>(scalar(i).data) = v; }

  // An active space of `entitlement` pages on `row` covering `tokens`
  // committed tokens.
  static KvAddressSpaceHandle active_space(KvFixture& kv, std::uint32_t entitlement, std::uint32_t row,
                                           std::uint32_t tokens) {
    const KvAddressSpaceHandle h = *activate_kv_address_space_unreserved(kv.table, entitlement, row, nullptr);
    map_kv_coverage(kv.table, h, tokens, nullptr);
    kv.table.commit_frontier(h, tokens);
    return h;
  }

  // Binds a fresh sequence in `slot` to `lane`: active KV of `tokens`
  // committed tokens within `entitlement` pages, an Active StateImage, the
  // lane prefilling.
  PrivateContinuation& bind(std::uint32_t slot, std::uint32_t lane, std::uint32_t tokens = 100,
                            std::uint32_t entitlement = 3, LaneState lane_state = LaneState::prefilling) {
    PrivateContinuation& c = storage.continuation(slot);
    c.bundle.main = active_space(main, entitlement, lane, tokens);
    if (options.backend) {
      c.bundle.backend = active_space(backend, entitlement, lane, tokens > 0 ? tokens - 1 : 0);
      c.bundle.has_backend = true;
    }
    c.bundle.present = true;
    c.bound_lane = lane;
    const StateImageHandle image = *state.store.allocate_active(nullptr);
    c.primary = image;
    c.execution = image;
    c.endpoint_present = true;
    c.verified_frontier = tokens;
    c.endpoint_work.tokens = tokens;
    shortlist_for(c, tokens);
    storage.private_header(slot).state = SlotState::bound;
    storage.lane(lane).binding = slot;
    storage.lane(lane).state = lane_state;
    return c;
  }

  // As bind, then retained: inactive KV with exactly its mapped pages, the
  // lane freed.
  PrivateContinuation& retain(std::uint32_t slot, std::uint32_t lane, std::uint32_t tokens = 100) {
    PrivateContinuation& c = bind(slot, lane, tokens);
    storage.drop_kv_reservations(c);
    storage.deactivate_kv_bundle(c);
    storage.private_header(slot).state = SlotState::retained;
    storage.reset_lane(lane);
    return c;
  }

  static void shortlist_for(PrivateContinuation& c, std::uint32_t tokens) {
    c.shortlist.entries.assign(tokens + 1, IdentityHash{});
    for (std::uint32_t i = 0; i <= tokens; ++i) c.shortlist.entries[i] = IdentityHash{i + 1, 2 * i + 1};
  }

  // A Checkpoint image with `references` references and a Device replica.
  StateImageHandle checkpoint(std::uint32_t references = 1) {
    const StateImageHandle h = *state.store.allocate_active(nullptr);
    state.store.slot(h).state = StateImageState::checkpoint;
    state.store.slot(h).checkpoint_references = references;
    return h;
  }

  // Publishes a live shared prefix in `slot` with `pins` pins.
  SharedPrefix& publish_shared(std::uint32_t slot, std::uint32_t pins, std::uint32_t frontier = 64) {
    SharedPrefix& s = storage.shared_prefix(slot);
    s.bundle.main = active_space(main, 1, 2, frontier);
    main.table.deactivate(s.bundle.main);
    s.bundle.present = true;
    s.checkpoint = checkpoint(1);
    s.key = PrefixKey{5, 6, frontier, 0};
    s.key_present = true;
    s.frontier = frontier;
    s.work.tokens = frontier;
    s.pin_count = pins;
    storage.shared_header(slot).state = SlotState::retained;
    return s;
  }

  ContinuationHandle handle(std::uint32_t slot) const {
    return ContinuationHandle{fake_program(), slot, storage.private_header(slot).generation};
  }
  SequenceCapability capability(std::uint32_t lane) const {
    return SequenceCapability{fake_program(), lane, storage.lane(lane).generation};
  }

  StorageOptions options;
  KvFixture main;
  KvFixture backend;
  StateFixture state;
  HostKVPageLayout host_layout;
  HostKVArena arena;
  HostKvExtentStore extents;
  drelix::testing_support::Backing scalars;
  FakeHooks hooks;
  SequenceStorage storage;
};

inline auto continuation_row(const PrivateContinuation& c) {
  std::vector<std::uint64_t> v = {c.bundle.main.slot,
                                  c.bundle.main.generation,
                                  c.bundle.backend.slot,
                                  c.bundle.has_backend,
                                  c.bundle.present,
                                  c.primary.slot,
                                  c.primary.generation,
                                  c.execution.slot,
                                  c.execution.generation,
                                  c.fork_pending,
                                  static_cast<std::uint64_t>(c.fork_source),
                                  c.rewrite.slot,
                                  c.rewrite_present,
                                  c.reserved_destination.slot,
                                  c.reserved_destination_present,
                                  c.verified_frontier,
                                  c.committed_frontier,
                                  c.mtp_frontier,
                                  c.dflash_frontier,
                                  c.endpoint_present,
                                  c.long_anchors.size(),
                                  c.shared_pins.size(),
                                  c.candidate_tokens.size(),
                                  c.shortlist.entries.size(),
                                  c.execution_hidden.data,
                                  c.rewrite_hidden.data};
  return v;
}

// Every field of the storage and its stores that an operation may change.
inline auto snapshot(const StorageFixture& f) {
  std::vector<std::vector<std::uint64_t>> tables;
  for (std::uint32_t i = 0; i < kMaxRequestLanes; ++i) {
    const RequestLane& l = f.storage.lane(i);
    tables.push_back({static_cast<std::uint64_t>(l.state), l.generation, l.binding});
  }
  for (std::uint32_t i = 0; i < f.storage.config().private_capacity; ++i) {
    const SlotHeader& h = f.storage.private_header(i);
    std::vector<std::uint64_t> row = continuation_row(f.storage.continuation(i));
    row.push_back(static_cast<std::uint64_t>(h.state));
    row.push_back(h.generation);
    tables.push_back(row);
  }
  for (std::uint32_t i = 0; i < f.storage.config().shared_capacity; ++i) {
    const SlotHeader& h = f.storage.shared_header(i);
    tables.push_back(
        {static_cast<std::uint64_t>(h.state), h.generation, f.storage.shared_prefix(i).pin_count});
  }
  std::vector<std::vector<std::uint64_t>> images;
  for (std::uint32_t i = 0; i < f.state.store.capacity(); ++i) {
    const StateImageSlot& s = StateImageStoreTestAccess::at(f.state.store, i);
    images.push_back({i, s.generation, s.identity, s.device_slot, s.device_present, s.host_present,
                      s.pending_device_present, s.pending_host_present, s.binding_id, s.checkpoint_references,
                      s.source_bindings, s.binding, static_cast<std::uint64_t>(s.state)});
  }
  return std::make_tuple(tables, images, f.state.store.free_count(), f.state.store.free_device_slot_count(),
                         f.state.pool.live_count(), snapshot(f.main), snapshot(f.backend),
                         f.storage.resource_usage().main_kv_pages);
}

}  // namespace drelix::models::qwen3_5::testing
