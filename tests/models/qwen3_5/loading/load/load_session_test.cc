/*
 * Exercises LoadSession directly on small synthetic artifacts, without a model config.
 * Declarations and resource reads register demands, plan_placement turns them into device and host
 * placements, and materialize_regions builds views over objects that are already resident. Other
 * tests copy values into host memory that the caller owns. Refusals are collected as strings
 * through failure(), so tables of bad input can be compared with exact messages.
 */
#include "artifact/load_session.h"

#include <gtest/gtest.h>

#include <functional>

#include "artifact/artifact_error.h"
#include "synthetic_artifact.h"

namespace drelix::artifact {
namespace {
namespace load_session_test {

using models::qwen3_5::testing::SyntheticArtifact;

// Only ArtifactError becomes a string; any other exception leaves the helper and fails the test.
// "<accepted>" marks a call that did not throw.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const ArtifactError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(LoadSession, PlacesDemandedObjectsInObjectOrder) {
  SyntheticArtifact a;
  for (int i = 0; i < 6; ++i) {
    // Object o3 holds 500 BF16 values, 1000 bytes, and the others 10 bytes each, so an offset
    // shows which objects come before it.
    a.tensor("o" + std::to_string(i), QType::BF16, {i == 3 ? 500u : 5u});
  }
  a.writer().bind_object("p3", "o3");
  a.writer().bind_object("p5", "o5");
  a.writer().bind_parts("rows_a", {{"o3", 0, 100}});
  a.writer().bind_parts("rows_b", {{"o3", 100, 500}});
  a.writer().bind_object("resource", "o1");
  auto reader = a.open();
  LoadSession session(*reader);
  // Declared in a different order from the objects, so the placements can only come out as 3, 5 if
  // the plan sorts by object.
  session.declare_parameter("p5", {5}, BackingKind::Device, QType::BF16);
  session.declare_parameter("rows_b", {400}, BackingKind::Device, std::nullopt);
  session.declare_parameter("p3", {500}, BackingKind::Device, std::nullopt);
  // The binding covers 100 elements of a one-dimensional object, and the shape {10, 10} is
  // accepted because its product is 100.
  session.declare_parameter("rows_a", {10, 10}, BackingKind::Device, std::nullopt);
  const auto bytes = session.read_resource(5);  // device and host
  EXPECT_EQ(bytes.size(), 10u);
  // Owning host values are copied out on request, so o1 shows up in neither placement list.
  session.declare_parameter("resource", {5}, BackingKind::OwningHostValues, std::nullopt);

  const MaterializationPlan plan = session.plan_placement();
  EXPECT_EQ(plan.reader, reader.get());
  EXPECT_EQ(plan.object_count, 6u);
  ASSERT_EQ(plan.device_placements.size(), 2u);
  EXPECT_EQ(plan.device_placements[0].object, 3u);
  EXPECT_EQ(plan.device_placements[0].offset, 0u);
  EXPECT_EQ(plan.device_placements[1].object, 5u);
  // o3 ends at byte 1000 and the next object starts at the aligned offset 1024. Its 10 bytes bring
  // the capacity to 1034, with no padding after the last object.
  EXPECT_EQ(plan.device_placements[1].offset, 1024u);
  EXPECT_EQ(plan.device_capacity, 1034u);
  ASSERT_EQ(plan.host_placements.size(), 1u);
  EXPECT_EQ(plan.host_placements[0].object, 5u);
  // The placement refers to the very bytes that read_resource returned, so the object is not held
  // twice.
  EXPECT_EQ(plan.host_placements[0].bytes.data(), reinterpret_cast<const std::byte*>(bytes.data()));
  EXPECT_EQ(plan.host_read_bytes, 10u);
}

TEST(LoadSession, RefusesDeclarationsTheDirectoryDoesNotCover) {
  SyntheticArtifact a;
  a.tensor("m", QType::BF16, {2, 3}, {}, "m");
  a.tensor("f", QType::FP32, {4}, {}, "f");
  a.writer().add_use("m", "in", "A16Only");
  auto reader = a.open();
  LoadSession session(*reader);
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { session.declare_parameter("x", {1}, BackingKind::Device, {}); }, "missing logical parameter x"},
      {[&] {
         session.declare_parameter("m", {3, 2}, BackingKind::Device, {});
       },
       "m: logical shape differs from Binding coverage"},
      {[&] { session.declare_parameter("m", {7}, BackingKind::Device, {}); },
       "m: logical shape differs from Binding coverage"},
      {[&] {
         session.declare_parameter("m", {2, 3}, BackingKind::Device, QType::FP32);
       },
       "m: representation does not match its mathematical value type"},
      {[&] { session.use("m", "other"); }, "missing Use m@other"},
      {[&] { session.component_resource("text", "tokenizer.json"); },
       "text: missing resource tokenizer.json"},
      {[&] { session.component_resource("vision", "x"); }, "missing component vision"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.message);
  EXPECT_EQ(session.use("m", "in").input, "in");
  // A failed value-type check recorded no device demand.
  EXPECT_FALSE(session.demands()[0].device);
}

TEST(LoadSession, CopiesOwningValuesExactly) {
  SyntheticArtifact a;
  a.int32("ids", {7, -2, 9, 11});
  a.tensor("scalars", QType::FP32, {3}, {0.5f, 2.0f, 8.0f});
  auto reader = a.open();
  LoadSession session(*reader);
  // The fields are the whole-object flag, the parts as object, begin and end, and the element
  // count.
  const Binding ids{true, {{0, 0, 4}}, 4};
  EXPECT_EQ(session.owning_host_values(ids, QType::INT32).as_int32(),
            (std::vector<std::int32_t>{7, -2, 9, 11}));
  // Takes element 1 alone, the range [1, 2), from the three scalars.
  EXPECT_EQ(session.owning_host_values(Binding{false, {{1, 1, 2}}, 1}, std::nullopt).as_fp32_scalar(), 2.0f);
  // Four INT32 values and one FP32 value make 16 + 4 = 20 bytes. The read counter shows the same
  // 20, so only the covered part of the scalars was read.
  EXPECT_EQ(session.owning_value_bytes(), 20u);
  EXPECT_EQ(session.host_read_bytes(), 20u);
  // Values already held by the session are copied, not read again.
  (void)session.read_resource(1);
  const std::uint64_t before = session.host_read_bytes();
  // Parts may be listed out of element order; two single elements give 8 bytes.
  EXPECT_EQ(session.owning_host_values(Binding{false, {{1, 2, 3}, {1, 0, 1}}, 2}, std::nullopt).bytes.size(),
            8u);
  EXPECT_EQ(session.host_read_bytes(), before);

  struct Case {
    Binding binding;
    std::optional<QType> type;
    // The range cases use the three-element scalars: one ends at 5, one covers 3 of 4 declared
    // elements, and one covers 3 where 2 are declared.
    const char* message;
  } cases[] = {
      {ids, QType::FP32, "Host value Binding has an incompatible representation or range"},
      {Binding{false, {{1, 2, 5}}, 3}, std::nullopt,
       "Host value Binding has an incompatible representation or range"},
      {Binding{false, {{1, 0, 2}, {1, 2, 3}}, 4}, std::nullopt, "Host value coverage is incomplete"},
      {Binding{false, {{1, 0, 3}}, 2}, std::nullopt, "Host value coverage exceeds declared size"},
      {Binding{false, {}, 0}, std::nullopt, "value Binding is empty"},
      {ids, QType::Q8_G32_FP16, "owning Host values require a direct numeric format"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure([&] { session.owning_host_values(c.binding, c.type); }), c.message);
  EXPECT_EQ(failure([&] { session.owning_host_values(ids, QType::INT32).as_fp32_scalar(); }),
            "auxiliary requires one represented FP32 value");
  EXPECT_EQ(failure([&] {
              session.owning_host_values(Binding{false, {{1, 0, 3}}, 3}, {}).as_int32();
            }),
            "semantic table requires INT32 values");
}

TEST(LoadSession, MaterializesViewsOverResidentObjects) {
  // Object 0 is left without any backing, for the refusal case below.
  std::vector<ObjectBacking> objects(2);
  objects[1].device = ResidentWeightObject{
      WeightEncoding(QType::BF16, WeightLayout::Direct, std::vector<std::uint64_t>{8, 4}), 0x1000, 0.0f};
  // In the 8 x 4 parent the ranges [4, 8) and [12, 16) are rows 1 and 3, together the 8 elements
  // of the shape {2, 4}.
  DeclaredBinding binding{"p", {2, 4}, false, {{1, 4, 8}, {1, 12, 16}}, 8, BackingKind::Device};
  const WeightView view = materialize_regions(binding, objects);
  ASSERT_EQ(view.regions.size(), 2u);
  // A view points into the objects vector, so the vector must outlive it and must not reallocate.
  EXPECT_EQ(view.regions[1].parent, &*objects[1].device);
  EXPECT_EQ(view.regions[1].begin_element, 12u);

  struct Case {
    DeclaredBinding binding;
    // The parent has 32 elements, so the region [30, 34) runs past its end. In the last case two
    // covered elements do not fill a shape of three.
    const char* message;
  } cases[] = {
      {{"p", {2}, false, {{1, 0, 2}}, 2, BackingKind::OwningHostValues},
       "p: owning values do not have parent backing"},
      {{"p", {2}, false, {{0, 0, 2}}, 2, BackingKind::Device}, "object has no device weight backing"},
      {{"p", {2}, false, {{1, 0, 2}}, 2, BackingKind::Host}, "object has no Host weight backing"},
      {{"p", {2}, false, {{1, 30, 34}}, 2, BackingKind::Device}, "p: invalid materialized region"},
      {{"p", {3}, false, {{1, 0, 2}}, 2, BackingKind::Device},
       "p: materialized coverage differs from logical shape"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure([&] { materialize_regions(c.binding, objects); }), c.message);
}

}  // namespace load_session_test
}  // namespace
}  // namespace drelix::artifact
