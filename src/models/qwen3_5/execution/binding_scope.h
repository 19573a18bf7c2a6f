// The per-call bindings of a TextContext entry operation, saved on entry and
// put back on every exit (also when the operation throws). Scheduler thread.
#pragma once

#include "models/qwen3_5/execution/text_context.h"

namespace drelix::models::qwen3_5::execution {

// Saves the bindings an entry operation sets and puts them back on every
// exit; the position and envelope bindings end null.
class BindingScope {
 public:
  explicit BindingScope(TextContext& c)
      : c_(c),
        kv_rows_(c.kv_rows_),
        source_slots_(c.state_source_slots_),
        destination_slots_(c.state_destination_slots_),
        valid_columns_(c.valid_columns_),
        rows_(c.sequence_rows_),
        width_(c.sequence_width_) {}
  ~BindingScope() {
    c_.kv_rows_ = kv_rows_;
    c_.state_source_slots_ = source_slots_;
    c_.state_destination_slots_ = destination_slots_;
    c_.valid_columns_ = valid_columns_;
    c_.sequence_rows_ = rows_;
    c_.sequence_width_ = width_;
    c_.cache_positions_ = nullptr;
    c_.rope_positions_ = nullptr;
    c_.envelope_ = nullptr;
  }
  BindingScope(const BindingScope&) = delete;
  BindingScope& operator=(const BindingScope&) = delete;

 private:
  TextContext& c_;
  const Tensor* kv_rows_;
  const Tensor* source_slots_;
  const Tensor* destination_slots_;
  const Tensor* valid_columns_;
  std::int32_t rows_;
  std::int32_t width_;
};

}  // namespace drelix::models::qwen3_5::execution
