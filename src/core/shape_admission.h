#pragma once
// Kernel-shape admission: the one place that decides whether a shape is
// refused only because no GPU kernel was written for it (the per-shape tables
// of the linear, attention and other operations, the admitted model
// geometries). Structural rules of a format are never waived; this question
// covers only the tables.
//
// The answer belongs to the device backend: the cuda backend admits exactly
// the tabled shapes. The host backend's reference implementations work for any
// structurally valid shape, so by default it admits those too (Structural);
// set to Exact it answers as the cuda backend does, so the tables and the
// exact routes are exercised. Thread-safe (an atomic setting).

#include <cstdint>

namespace drelix {

enum class ShapeAdmission : std::uint8_t {
  Exact = 0,       // only shapes listed in the kernel tables
  Structural = 1,  // any shape meeting the format's structural rules
};

// The backend's current answer.
ShapeAdmission kernel_shape_admission() noexcept;

// Changes the host backend's answer (tests, strict host runs). The cuda
// backend's answer is fixed: asking it for Structural throws std::logic_error.
void set_kernel_shape_admission(ShapeAdmission admission);

// True when a shape with this table verdict may run: listed shapes always,
// unlisted ones only under Structural admission.
inline bool admits_kernel_shape(bool listed_in_kernel_table) noexcept {
  return listed_in_kernel_table || kernel_shape_admission() == ShapeAdmission::Structural;
}

}  // namespace drelix
