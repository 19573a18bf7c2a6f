#pragma once
// Memory accounting of the emulated device: what every kernel launch asks of
// global memory, counted from the addresses its device code really uses.
// Built only into trees configured with DRELIX_MEMORY_ACCOUNTING (the
// `accounting` tree of scripts/build.sh), and off at run time until
// `set_enabled(true)` or the environment variable
// DRELIX_SIM_MEMORY_ACCOUNTING=<file> (every launch then appends one JSON line
// to the file instead of keeping its record for `take_launches`).
//
// The kernels of such a tree are compiled with GCC's kernel AddressSanitizer
// instrumentation in call mode, so every load and store of device code
// (plain pointers, vector loads, atomics, the range of a memcpy) calls
// `__asan_{load,store}{1,2,4,8,16,N}_noabort`, defined here. An access
// counts when it falls in a device allocation (a snapshot taken when the
// launch starts); stack, shared memory and the kernel's parameters do not.
// Accesses are grouped per warp-wide instruction: the k-th execution of one
// instruction by each lane of a warp is one access, and its 32-byte sectors
// are the union of its lanes'. Per launch:
//   requested bytes: 32 x the sectors of every warp-wide access, summed over
//     every block (no cache);
//   DRAM bytes: 32 x the distinct sectors the launch touches (an ideal cache
//     within the launch), with the distinct sectors read and written;
//   cp.async and bulk tensor (TMA) copies: their bytes, and their global
//     sectors counted as above (a cp.async as a warp-wide access, a TMA box
//     as one access of its own);
//   tensor-core MMA instructions issued, per type (one per warp).
// Hooks into the emulated device (launch and block scopes, the copy and MMA
// primitives) compile to nothing without DRELIX_MEMORY_ACCOUNTING.
//
// Thread-safety: every function may be called from any thread; a launch's
// record is complete when its grid has run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/sim/vector_types.h"

namespace drelix::sim {

struct GridLaunch;
class BlockRun;

namespace accounting {

enum class MmaKind : int { Bf16M16N8K16, F16M16N8K16, E4m3M16N8K32, S8M16N8K32, Nvfp4M16N8K64, Tf32M16N8K8 };
inline constexpr int kMmaKinds = 6;
struct MmaShape {
  const char* name;
  int m, n, k;
};
const MmaShape& mma_shape(MmaKind kind);

inline constexpr std::uint64_t kSectorBytes = 32;

// The sectors a launch touched in one 4 KiB page (bit i: sector i).
struct SectorPage {
  std::uint64_t page = 0;  // address / 4096
  std::uint64_t read[2] = {0, 0};
  std::uint64_t written[2] = {0, 0};
};

struct LaunchTraffic {
  std::string kernel;  // the kernel's symbol name
  std::string name;    // the launcher's name for it
  dim3 grid;
  dim3 block;
  std::size_t dynamic_shared_bytes = 0;
  bool dependent = false;    // a programmatic dependent launch
  bool cooperative = false;  // a cooperative launch
  std::uint64_t blocks = 0;  // blocks run (a block sample runs fewer)
  std::uint64_t dram_bytes = 0;
  std::uint64_t dram_read_bytes = 0;     // distinct sectors read
  std::uint64_t dram_written_bytes = 0;  // distinct sectors written
  std::uint64_t requested_bytes = 0;
  std::uint64_t accesses = 0;                  // warp-wide accesses
  std::uint64_t async_copy_bytes = 0;          // cp.async: bytes copied (zero fill included)
  std::uint64_t bulk_copy_bytes = 0;           // bulk tensor copies: box bytes
  std::array<std::uint64_t, kMmaKinds> mma{};  // warp-wide MMA instructions
  std::vector<SectorPage> sectors;             // in page order; only with set_keep_sectors(true)
};

// Whether launches that start from now on are counted.
void set_enabled(bool enabled);
bool enabled();
// Whether the records keep the sectors each launch touched.
void set_keep_sectors(bool keep);
// The records of the counted launches that finished, oldest first; clears
// them.
std::vector<LaunchTraffic> take_launches();
// The grid of the counted launch running now ({0, 0, 0} when none is; the
// latest to start when grids of two streams overlap), for a block sample
// that depends on the grid's size.
dim3 counted_grid();

// --- Hooks of the emulated device ------------------------------------------
// Lives while one grid runs (on the thread that runs the grid).
class LaunchScope {
 public:
  LaunchScope(const GridLaunch& launch, bool cooperative);
  ~LaunchScope();
  LaunchScope(const LaunchScope&) = delete;
  LaunchScope& operator=(const LaunchScope&) = delete;
  struct State;
  State* state() const { return state_; }

 private:
  State* state_ = nullptr;  // null when not counting
};

// Lives while one block of the launch runs, on the thread that runs it.
class BlockScope {
 public:
  explicit BlockScope(const LaunchScope& launch);
  ~BlockScope();
  BlockScope(const BlockScope&) = delete;
  BlockScope& operator=(const BlockScope&) = delete;

 private:
  bool active_ = false;
};

// A vector load or store of `bytes` at `address` by the calling thread, as
// one access of the instruction that calls this (the vector primitives,
// which hide their own compiled accesses with an Unseen).
void record_vector_access(const void* address, std::size_t bytes, bool write);
// A cp.async of the calling thread reading `source_bytes` of `source` (and
// zero-filling up to `bytes`).
void record_async_copy(const void* source, unsigned bytes, unsigned source_bytes);
// A bulk tensor copy of `box_bytes` reading the `count` global ranges
// (start, length) of its box that lie inside the tensor.
void record_bulk_copy(std::uint64_t box_bytes, const std::uint64_t* starts, const std::uint64_t* lengths,
                      std::size_t count);
// A warp-wide MMA computed by `combine` (backend/sim/mma_lanes.h), called
// by lane 0 of the warp.
void record_mma(void (*combine)(unsigned char*, unsigned, unsigned));

// Accesses of device code made while one lives on this thread are not
// counted (the emulated device's own copies, counted by their hooks).
class Unseen {
 public:
  Unseen();
  ~Unseen();
  Unseen(const Unseen&) = delete;
  Unseen& operator=(const Unseen&) = delete;

 private:
  bool was_ = false;
};

}  // namespace accounting
}  // namespace drelix::sim
