#pragma once
// A Q8 kernel instance as data: the template family of its launch, the
// schedule's values in template order and the output row length its unit
// fixes. Fused operations list their instances in constexpr tables of these
// descriptors; the schedule type of entry I of a table is built from the
// descriptor (Q8DescribedSchedule), and so is the launch shape the host plans
// read (q8_described_band), so the cuda units and the host backend read one
// table. Pure; any thread.

#include <array>
#include <cstdint>
#include <type_traits>

#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear/q8/q8_schedules.h"
#include "ops/linear/q8/q8_simt_schedules.h"

namespace ops::detail {

enum class Q8ScheduleFamily : std::uint8_t { SlicedK, Grouped, Mma, Gemv, Simt };

struct Q8ScheduleDescriptor {
  Q8ScheduleFamily family = Q8ScheduleFamily::SlicedK;
  std::array<int, 12> v{};       // schedule values in template order (bools as 0 / 1)
  std::int32_t output_rows = 0;  // the output's row length; 0: the output tensor's extent 0
};

// A table is a type with `static constexpr` array `kEntries` of descriptors.
namespace q8_described {
template <typename Table, int I, int J>
inline constexpr int v = Table::kEntries[I].v[J];
}  // namespace q8_described

template <Q8ScheduleFamily Family, typename Table, int I>
struct Q8DescribedScheduleOf;
// The schedule type of entry I of Table (its family's template).
template <typename Table, int I>
using Q8DescribedSchedule = typename Q8DescribedScheduleOf<Table::kEntries[I].family, Table, I>::type;

template <typename Table, int I>
struct Q8DescribedScheduleOf<Q8ScheduleFamily::SlicedK, Table, I> {
  using type = Q8A16SlicedKMmaSchedule<
      q8_described::v<Table, I, 0>, q8_described::v<Table, I, 1>, q8_described::v<Table, I, 2>,
      q8_described::v<Table, I, 3>, q8_described::v<Table, I, 4>, q8_described::v<Table, I, 5>,
      q8_described::v<Table, I, 6>, q8_described::v<Table, I, 7>, q8_described::v<Table, I, 8>,
      q8_described::v<Table, I, 9>, q8_described::v<Table, I, 10> != 0>;
};
template <typename Table, int I>
struct Q8DescribedScheduleOf<Q8ScheduleFamily::Grouped, Table, I> {
  using type =
      Q8A16GroupedSlicedKMmaSchedule<q8_described::v<Table, I, 0>, q8_described::v<Table, I, 1>,
                                     q8_described::v<Table, I, 2>, q8_described::v<Table, I, 3>,
                                     q8_described::v<Table, I, 4>, q8_described::v<Table, I, 5>,
                                     q8_described::v<Table, I, 6>, q8_described::v<Table, I, 7>,
                                     q8_described::v<Table, I, 8> != 0, q8_described::v<Table, I, 9> != 0>;
};
template <typename Table, int I>
struct Q8DescribedScheduleOf<Q8ScheduleFamily::Mma, Table, I> {
  using type = Q8A16MmaSchedule<
      q8_described::v<Table, I, 0>, q8_described::v<Table, I, 1>, q8_described::v<Table, I, 2>,
      q8_described::v<Table, I, 3>, q8_described::v<Table, I, 4>, q8_described::v<Table, I, 5>,
      q8_described::v<Table, I, 6>, q8_described::v<Table, I, 7>, q8_described::v<Table, I, 8>,
      q8_described::v<Table, I, 9>, q8_described::v<Table, I, 10>, q8_described::v<Table, I, 11> != 0>;
};
template <typename Table, int I>
struct Q8DescribedScheduleOf<Q8ScheduleFamily::Gemv, Table, I> {
  using type = Q8A16GemvSchedule<q8_described::v<Table, I, 0>, q8_described::v<Table, I, 1>,
                                 q8_described::v<Table, I, 2>, q8_described::v<Table, I, 3>,
                                 q8_described::v<Table, I, 4>>;
};
template <typename Table, int I>
struct Q8DescribedScheduleOf<Q8ScheduleFamily::Simt, Table, I> {
  using type = Q8A16SimtSchedule<q8_described::v<Table, I, 0>, q8_described::v<Table, I, 1>,
                                 q8_described::v<Table, I, 2>, q8_described::v<Table, I, 3>,
                                 q8_described::v<Table, I, 4>, q8_described::v<Table, I, 5>,
                                 q8_described::v<Table, I, 6>, q8_described::v<Table, I, 7> != 0>;
};

// What entry I of Table launches: its kind, schedule shape and output rows.
template <typename Table, int I>
constexpr Q8Band q8_described_band() {
  using Schedule = Q8DescribedSchedule<Table, I>;
  constexpr Q8ScheduleDescriptor d = Table::kEntries[I];
  Q8Band band;
  band.output_rows = d.output_rows;
  if constexpr (d.family == Q8ScheduleFamily::SlicedK) {
    band.kind = Q8BandKind::SlicedK;
    band.sliced_k = Q8SlicedKShape::of<Schedule>();
  } else if constexpr (d.family == Q8ScheduleFamily::Grouped) {
    band.kind = Q8BandKind::GroupedSlicedK;
    band.grouped = Q8GroupedShape::of<Schedule>();
  } else if constexpr (d.family == Q8ScheduleFamily::Mma) {
    band.kind = Q8BandKind::Mma;
    band.mma = Q8MmaShape::of<Schedule>();
  } else {
    band.kind = d.family == Q8ScheduleFamily::Gemv ? Q8BandKind::Gemv : Q8BandKind::Simt;
    band.simt = Schedule::shape();
  }
  return band;
}

// The bands of every entry of Table.
template <typename Table, int... I>
constexpr std::array<Q8Band, sizeof...(I)> q8_described_bands(std::integer_sequence<int, I...>) {
  return {q8_described_band<Table, I>()...};
}

}  // namespace ops::detail
