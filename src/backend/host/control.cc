// Process-wide settings, fault injection, the call log and last-error state of
// the host device runtime.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "backend/host/runtime_state.h"

namespace drelix::host {
namespace detail {
namespace {

struct Fault {
  std::string function;
  int remaining;  // calls still to pass before the fault fires
  cudaError_t code;
};

// One logged call, kept compact so that logging allocates nothing per call
// beyond the amortised growth of the two arrays; `call_log` expands it.
struct LogEntry {
  InternedName function;
  std::size_t first_arg;  // index into Diagnostics::log_args
  std::size_t arg_count;
  cudaError_t result;
};

struct Diagnostics {
  std::vector<Fault> faults;
  std::vector<LogEntry> log;  // at most kCallLogCapacity entries
  std::vector<std::uint64_t> log_args;
};

// A process on the host backend (a server) makes calls without end: when the
// log is full, its older half is dropped, so it keeps between half and all
// of kCallLogCapacity of the latest calls. Requires the state mutex.
void drop_older_half(Diagnostics& d) {
  const auto kept = static_cast<std::ptrdiff_t>(d.log.size() / 2);
  const auto log_begin = d.log.end() - kept;
  const std::size_t first_arg = log_begin == d.log.end() ? d.log_args.size() : log_begin->first_arg;
  d.log.erase(d.log.begin(), log_begin);
  d.log_args.erase(d.log_args.begin(), d.log_args.begin() + static_cast<std::ptrdiff_t>(first_arg));
  for (LogEntry& entry : d.log) entry.first_arg -= first_arg;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Guarded by its own mutex, taken with no other lock needed, so names can be
// interned with or without the state mutex held.
struct NameTable {
  std::mutex mutex;
  std::unordered_set<std::string, NameHash, std::equal_to<>> names;
};

NameTable& name_table() {
  static NameTable t;
  return t;
}

Diagnostics& diagnostics() {
  static Diagnostics d;
  return d;
}

thread_local cudaError_t last_error = cudaSuccess;

// The armed faults' count, so that a call with none armed (every product
// run) checks no list and takes no lock. Written under the state mutex.
std::atomic<std::size_t> armed_faults{0};

}  // namespace

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

std::recursive_mutex& exec_mutex() {
  static std::recursive_mutex m;
  return m;
}

Settings& settings() {
  static Settings s;
  return s;
}

unsigned& device_flags() {
  static unsigned flags = 0;
  return flags;
}

InternedName intern(const char* text) {
  // Most names are the same few literals: a per-thread cache keyed by the
  // address, confirmed by the text (an address may be reused for another
  // name), skips the hash and the lock.
  struct Slot {
    const char* text = nullptr;
    InternedName name = nullptr;
  };
  thread_local std::array<Slot, 256> cache;
  Slot& slot = cache[(reinterpret_cast<std::uintptr_t>(text) >> 3) % cache.size()];
  if (slot.text == text && std::strcmp(text, slot.name->c_str()) == 0) return slot.name;
  const std::string_view view(text);
  NameTable& table = name_table();
  std::lock_guard lock(table.mutex);
  auto it = table.names.find(view);
  if (it == table.names.end()) it = table.names.emplace(view).first;
  slot = Slot{text, &*it};
  return slot.name;
}

cudaError_t injected_fault(const char* function) {
  if (armed_faults.load(std::memory_order_acquire) == 0) return cudaSuccess;
  std::lock_guard lock(state_mutex());
  auto& faults = diagnostics().faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->function != function) continue;
    if (--it->remaining > 0) continue;
    const cudaError_t code = it->code;
    faults.erase(it);
    armed_faults.store(faults.size(), std::memory_order_release);
    return code;
  }
  return cudaSuccess;
}

cudaError_t finish(const char* function, std::initializer_list<std::uint64_t> args, cudaError_t status) {
  return finish(intern(function), args, status);
}

cudaError_t finish(InternedName function, std::initializer_list<std::uint64_t> args, cudaError_t status) {
  {
    std::lock_guard lock(state_mutex());
    log_call_locked(function, args, status);
  }
  // Not-ready is a status, not an error: it leaves the last error alone.
  if (status != cudaSuccess && status != cudaErrorNotReady) last_error = status;
  return status;
}

void log_call_locked(InternedName function, std::initializer_list<std::uint64_t> args, cudaError_t status) {
  if (!settings().log_enabled) return;
  Diagnostics& d = diagnostics();
  if (d.log.size() >= kCallLogCapacity) drop_older_half(d);
  d.log.push_back(LogEntry{function, d.log_args.size(), args.size(), status});
  d.log_args.insert(d.log_args.end(), args.begin(), args.end());
}

cudaError_t take_last_error(bool reset) {
  const cudaError_t error = last_error;
  if (reset) last_error = cudaSuccess;
  return error;
}

void set_last_error(cudaError_t error) { last_error = error; }

}  // namespace detail

void set_stream_mode(StreamMode mode) {
  std::lock_guard lock(detail::state_mutex());
  detail::settings().mode = mode;
}

StreamMode stream_mode() {
  std::lock_guard lock(detail::state_mutex());
  return detail::settings().mode;
}

void inject_fault(const std::string& function, int nth, cudaError_t code) {
  if (nth < 1) throw std::invalid_argument("inject_fault: nth must be at least 1");
  std::lock_guard lock(detail::state_mutex());
  detail::diagnostics().faults.push_back({function, nth, code});
  detail::armed_faults.store(detail::diagnostics().faults.size(), std::memory_order_release);
}

void clear_faults() {
  std::lock_guard lock(detail::state_mutex());
  detail::diagnostics().faults.clear();
  detail::armed_faults.store(0, std::memory_order_release);
}

std::vector<CallRecord> call_log() {
  std::lock_guard lock(detail::state_mutex());
  const detail::Diagnostics& d = detail::diagnostics();
  std::vector<CallRecord> records;
  records.reserve(d.log.size());
  for (const detail::LogEntry& entry : d.log) {
    const auto first = d.log_args.begin() + static_cast<std::ptrdiff_t>(entry.first_arg);
    records.push_back(
        CallRecord{*entry.function,
                   std::vector<std::uint64_t>(first, first + static_cast<std::ptrdiff_t>(entry.arg_count)),
                   entry.result});
  }
  return records;
}

void clear_call_log() {
  std::lock_guard lock(detail::state_mutex());
  detail::diagnostics().log.clear();
  detail::diagnostics().log_args.clear();
}

void set_call_log_enabled(bool enabled) {
  std::lock_guard lock(detail::state_mutex());
  detail::settings().log_enabled = enabled;
}

void set_multiprocessor_count(int count) {
  if (count < 1) throw std::invalid_argument("set_multiprocessor_count: count must be positive");
  std::lock_guard lock(detail::state_mutex());
  detail::settings().multiprocessor_count = count;
}

void set_device_count(int count) {
  if (count < 0) throw std::invalid_argument("set_device_count: count must not be negative");
  std::lock_guard lock(detail::state_mutex());
  detail::settings().device_count = count;
}

void set_total_memory(std::size_t bytes) {
  std::lock_guard lock(detail::state_mutex());
  detail::settings().total_memory = bytes;
}

void reset_controls() {
  std::lock_guard lock(detail::state_mutex());
  detail::settings() = detail::Settings{};
  detail::device_flags() = 0;
  detail::diagnostics().faults.clear();
  detail::armed_faults.store(0, std::memory_order_release);
  detail::diagnostics().log.clear();
  detail::diagnostics().log_args.clear();
}

}  // namespace drelix::host
