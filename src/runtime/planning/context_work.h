// The work records of context-cache movements that the cost model prices:
// transfer directions and resource classes, the copy work of one direction,
// the prefill work of a recomputation, one planned transfer and one way of
// recovering a checkpoint. Plain values, used on the scheduler thread.
#pragma once

#include <cstdint>

namespace drelix::models::qwen3_5 {

// Index of the resource a transfer moves: StateImage, Main KV or Backend KV.
enum class ContextResourceClass : std::uint8_t {
  StateImage = 0,
  MainKv = 1,
  BackendKv = 2,
};

// Order of the three transfer coefficient sets of the cost model. Values of
// 3 and above are invalid and price as an unbounded cost.
enum class TransferDirection : std::uint8_t {
  DeviceToHost = 0,
  HostToDevice = 1,
  DeviceToDevice = 2,
};

// The copy operations of one direction.
struct TransferWork {
  std::uint64_t bytes = 0;
  std::uint32_t operations = 0;
};

struct PrefillWork {
  std::uint64_t chunks = 0;
  std::uint64_t tokens = 0;
  std::uint64_t attention_pairs = 0;
  std::uint64_t vision_items = 0;
  std::uint64_t vision_patches = 0;
};

// One planned movement of context state.
struct ContextTransfer {
  ContextResourceClass resource_class = ContextResourceClass::StateImage;
  TransferDirection direction = TransferDirection::DeviceToHost;
  std::uint64_t amount = 0;  // payload bytes of a KV move, 1 for a StateImage
  std::uint32_t pages = 0;   // KV pages moved, 0 for a StateImage
  TransferWork work;
};

// What a pressure KV action does to a run of an owner's pages: 1 gives up
// the Device copies (a current Host copy holds the bytes), 2 moves them to
// Host, 3 releases the Host copies (the Device copies stay).
enum class PressureKvKind : std::uint8_t { None = 0, EvictDevice = 1, MoveToHost = 2, ReleaseHost = 3 };

// One run of pages of one address space (page i holds tokens 64 i to
// 64 i + 63) and what happens to it.
struct PressureKvAction {
  std::uint32_t first_page = 0;
  std::uint32_t page_count = 0;
  PressureKvKind kind = PressureKvKind::None;
  bool operator==(const PressureKvAction&) const = default;
};

// One way of bringing a checkpoint back: the per-direction transfer sums and
// the prefill that rebuilds what is not transferred.
struct RecoveryAlternative {
  TransferWork d2h;
  TransferWork h2d;
  TransferWork d2d;
  PrefillWork prefill;
};

}  // namespace drelix::models::qwen3_5
