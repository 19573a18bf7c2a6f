/*
 * Loads generated models from file to bound weights and compares the result with the artifact, the
 * startup events and the model identity. Each test writes its model with write_model, loads it
 * with load_model and usually passes it to bind_model_weights, whose shapes and formats are then
 * checked. The kernel shape admission is a process-wide setting that the tests share: they expect
 * Structural, and a test that switches to Exact has to put it back. The last test takes a model of
 * real geometry instead of a generated one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "artifact/artifact_error.h"
#include "artifact_writer/artifact_writer.h"
#include "artifact_writer/tensor_encoders.h"
#include "core/shape_admission.h"
#include "load_support.h"
#include "models/qwen3_5/loading/model_identity.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"
#include "test_models/test_model.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::load_model;

// The edit runs between building and writing, so a test can replace tensors, bindings or metadata
// of a generated model. An empty function is skipped.
std::filesystem::path write_model(const drelix::testing::TempDir& dir, const std::string& name,
                                  const tools::TestModelOptions& options,
                                  const std::function<void(tools::ArtifactWriter&)>& edit = {}) {
  tools::ArtifactWriter writer = tools::build_test_model(options);
  if (edit) edit(writer);
  tools::WriteOptions write;
  // The part size has to be handed on here, since building the model returns only a writer and the
  // split into files happens on writing.
  write.part_payload_bytes = options.part_payload_bytes;
  const auto path = dir.path() / name;
  writer.write(path, write);
  return path;
}

TEST(ModelLoad, TinyModelLoadsReportsPhasesAndBinds) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  auto loaded = load_model(write_model(dir, "tiny.drelix", {}), device);
  const LoadedModel& model = *loaded.model;

  const LoadStatistics& s = model.statistics;
  ASSERT_TRUE(model.arena);
  EXPECT_EQ(s.device_capacity, model.arena->capacity());
  // The last event must report as many bytes as the statistics do, which ties the progress reports
  // to the actual upload.
  EXPECT_EQ(s.host_to_device_bytes, loaded.events.back().completed);
  EXPECT_GT(s.bytes_read, s.host_to_device_bytes);  // alignment slack and resources
  EXPECT_EQ(s.host_object_count, 4u);               // the four text resources
  EXPECT_EQ(s.peak_staging_bytes % 4096, 0u);
  // Staging memory is a whole number of 4096-byte pages and never more than four buffers.
  EXPECT_LE(s.peak_staging_bytes, 4 * kStagingBufferBytes);
  EXPECT_EQ(model.model_name, "drelix-test-tiny");
  EXPECT_EQ(model.frontend.tokenizer_json.empty(), false);

  // WeightLoading Begin, StagingPinning Begin/End, progress per block, End.
  ASSERT_GE(loaded.events.size(), 5u);
  // The first event already carries the final byte total, so the amount to upload is known before
  // copying starts.
  EXPECT_EQ(loaded.events.front(), (StartupEvent{StartupPhase::WeightLoading, StartupEventKind::Begin,
                                                 StartupUnit::Bytes, 0, s.host_to_device_bytes, 0}));
  EXPECT_EQ(loaded.events[1].phase, StartupPhase::StagingPinning);
  EXPECT_EQ(loaded.events[1].total, s.peak_staging_bytes);
  EXPECT_EQ(loaded.events[2].kind, StartupEventKind::End);
  EXPECT_EQ(loaded.events.back().phase, StartupPhase::WeightLoading);
  EXPECT_EQ(loaded.events.back().kind, StartupEventKind::End);

  const ModelWeights weights = bind_model_weights(model);
  ASSERT_EQ(weights.layers.size(), 4u);
  // Index 1 of the mixer variant is the GDN mixer and index 0 is attention: of the four layers,
  // layer 0 has the first kind and layer 3 the second.
  EXPECT_EQ(weights.layers[0].mixer.index(), 1u);
  EXPECT_EQ(weights.layers[3].mixer.index(), 0u);
  EXPECT_EQ(weights.token_embedding.rows, 512);
  EXPECT_EQ(weights.output_head.weight.k, 256);
  // The prefetch window of a Q8 stacked projection (the input projections of
  // a BF16 test model stay Q8): its codes, rows x K bytes.
  const auto& gdn = std::get<GdnMixerWeights>(weights.layers[1].mixer);
  const Weight& projection = std::get<NativeProjectionWeight>(gdn.input_projection).weight;
  EXPECT_EQ(projection.qtype, QType::Q8_G32_FP16);
  EXPECT_EQ(weights.layers[1].prefetch.data, projection.qdata);
  // rows is widened before the multiplication, so the product is formed in 64 bits. The window
  // starts at qdata and has one byte for each code.
  EXPECT_EQ(weights.layers[1].prefetch.bytes, std::uint64_t(projection.rows) * 256);
  EXPECT_FALSE(weights.mtp || weights.vision || weights.draft || weights.proposal);

  // Uploaded bytes equal the artifact's.
  const auto& embedding = model.parameters.at(model.text.token_embedding).view.regions.front();
  const auto expected =
      loaded.reader->read_object(loaded.reader->directory().object_index.at("text/token_embedding"));
  // Reads the device address as an ordinary pointer, which works only where device memory can be
  // reached from the host.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(embedding.parent->device_address), expected.data(),
                        expected.size()),
            0);
}

TEST(ModelLoad, PlanIsConsumedOnce) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  auto reader = artifact::open_artifact(write_model(dir, "tiny.drelix", {}));
  auto plan = plan_model_load(*reader, {}, testing::load_test_frontend);
  auto model = execute_load_plan(plan, device, nullptr);
  // The plan is passed by reference and is empty after the first execution; the second call has to
  // notice that and throw instead of using it.
  EXPECT_FALSE(plan);
  try {
    execute_load_plan(plan, device, nullptr);
    FAIL();
  } catch (const artifact::ArtifactError& e) {
    EXPECT_STREQ(e.what(), "load plan was already consumed");
  }
}

TEST(ModelLoad, VisionModelLoadsAndBindsItsEncoderOnlyWhenAsked) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  tools::TestModelOptions options;
  options.model = "tiny-vision";
  const auto path = write_model(dir, "vision.drelix", options);
  // The second option asks for the vision encoder.
  auto loaded = load_model(path, device, LoadOptions{0, 1, 0, 0});
  const LoadedModel& model = *loaded.model;
  ASSERT_TRUE(model.config.vision);
  EXPECT_EQ(model.config.vision->patch_width(), 1536u);
  EXPECT_EQ(model.config.vision->position_grid_side, 8u);
  EXPECT_FALSE(model.frontend.preprocessor_config_json.empty());
  const ModelWeights weights = bind_model_weights(model);
  ASSERT_TRUE(weights.vision);
  const VisionWeights& vision = *weights.vision;
  ASSERT_EQ(vision.layers.size(), 2u);
  EXPECT_EQ(vision.patch_embedding.weight.rows, 144);
  EXPECT_EQ(vision.patch_embedding.weight.k, 1536);
  // Query, key and value of width 144 are stacked into one matrix of 432 rows, and the bias has
  // the same length.
  EXPECT_EQ(vision.layers[1].qkv.weight.rows, 3 * 144);
  EXPECT_EQ(vision.layers[1].qkv_bias.ne[0], 3 * 144);
  // The first merger layer takes 576 = 4 * 144 inputs, and the second ends at 256, the width of
  // the text model.
  EXPECT_EQ(vision.merger_fc1.weight.k, 576);
  EXPECT_EQ(vision.merger_fc2.weight.rows, 256);
  // One position for each cell of the 8 x 8 grid.
  EXPECT_EQ(vision.position_embedding.ne[1], 64);

  // Without the option the same artifact loads its text model alone.
  auto text = load_model(path, device);
  EXPECT_FALSE(text.model->config.vision);
  EXPECT_FALSE(bind_model_weights(*text.model).vision);
}

TEST(ModelLoad, MtpModelBindsItsHeadThroughTheOutputHead) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  tools::TestModelOptions options;
  options.model = "tiny-mtp";
  options.matrix_format = QType::Q8_G32_FP16;
  // Splits the payload into files of 1 MiB, so that the loop below also covers objects that cross
  // a file boundary.
  options.part_payload_bytes = 1 << 20;
  auto loaded = load_model(write_model(dir, "mtp.drelix", options), device, LoadOptions{0, 0, 1, 0});
  const LoadedModel& model = *loaded.model;
  ASSERT_TRUE(model.mtp);
  // The head has no output matrix of its own: it refers to the same parameter as the text model
  // and differs only in its Use, the second one, at index 1.
  EXPECT_EQ(model.mtp->output_head, model.text.output_head);
  EXPECT_EQ(model.mtp->final_hidden_use.use, 1u);
  const ModelWeights weights = bind_model_weights(model);
  ASSERT_TRUE(weights.mtp);
  EXPECT_TRUE(weights.mtp->separate_projections);
  EXPECT_EQ(weights.mtp->output_head.weight.qtype, QType::Q8_G32_FP16);
  // The stacked projection has two blocks of 4096 rows and two of 512, 9216 in all.
  EXPECT_EQ(weights.mtp->attention_projection.weight.rows, 2 * 4096 + 2 * 512);
  // Objects that straddle the 1 MiB file parts arrive whole.
  for (std::uint64_t handle = 0; handle < model.objects.size(); ++handle) {
    // Objects without device backing, such as resources, have no uploaded bytes to compare.
    if (!model.objects[handle].device) continue;
    const auto bytes = loaded.reader->read_object(handle);
    ASSERT_EQ(std::memcmp(reinterpret_cast<const void*>(model.objects[handle].device->device_address),
                          bytes.data(), bytes.size()),
              0)
        << loaded.reader->directory().object(handle).id;
  }
  // Without the mtp selection the head's second Use is not declared.
  auto plain = load_model(write_model(dir, "mtp2.drelix", options), device, LoadOptions{});
  EXPECT_FALSE(plain.model->mtp);
  // Only the text model's Use is left, so the selection decides which Uses are declared even
  // though the artifact contains both.
  EXPECT_EQ(plain.model->parameters.at(plain.model->text.output_head).uses.size(), 1u);
}

// The block draft heads load and bind under the permissive host admission;
// the exact admission keeps refusing the DFlash2 settings no kernel takes.
TEST(ModelLoad, DFlashModelsBindTheirDraftHeads) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  for (const std::uint8_t backend : {std::uint8_t{2}, std::uint8_t{3}}) {
    // Backend 2 selects the DFlash head and backend 3 the DFlash2 head.
    const bool dflash2 = backend == 3;
    SCOPED_TRACE(dflash2 ? "dflash2" : "dflash");
    tools::TestModelOptions options;
    options.model = dflash2 ? "tiny-dflash2" : "tiny-dflash";
    options.matrix_format = QType::Q8_G32_FP16;
    const auto path = write_model(dir, options.model + ".drelix", options);
    auto loaded = load_model(path, device, LoadOptions{0, 0, backend, 0});
    const LoadedModel& model = *loaded.model;
    ASSERT_TRUE(model.config.draft);
    EXPECT_EQ(model.config.draft->target_layer_ids, (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(model.config.draft->mask_token_id, 511u);
    EXPECT_EQ(model.config.draft->sliding_window, 2048u);
    const ModelWeights weights = bind_model_weights(model);
    ASSERT_TRUE(weights.draft);
    const DraftWeights& draft = *weights.draft;
    ASSERT_EQ(draft.layers.size(), 2u);
    // The features of the two target layers, each 256 wide, enter side by side: 512 columns.
    EXPECT_EQ(draft.feature_projection.weight.k, 2 * 256);
    // The query has 4096 rows and key and value 1024 each, which gives 6144.
    EXPECT_EQ(draft.layers[1].qkv.weight.rows, 4096 + 2 * 1024);
    EXPECT_EQ(draft.layers[0].context_key.weight.rows, 1024);
    EXPECT_EQ(draft.output_head.weight.rows, 512);
    // The selector and the convolutions belong to DFlash2 alone, so both must be absent for the
    // other backend.
    EXPECT_EQ(draft.selector.has_value(), dflash2);
    EXPECT_EQ(draft.layers[0].attention_conv.has_value(), dflash2);
    if (dflash2) {
      EXPECT_EQ(draft.layers[1].mlp_conv->kernel_projection.weight.rows, 64);
      EXPECT_EQ(draft.selector->predecessor_codebook.weight.rows, 512);
      set_kernel_shape_admission(ShapeAdmission::Exact);
      // The destructor restores the shared setting on every way out of the block, including a
      // failed assertion or an exception. Without it, later tests would run under Exact and refuse
      // the tiny shapes.
      struct Restore {
        ~Restore() { set_kernel_shape_admission(ShapeAdmission::Structural); }
      } restore;
      try {
        // Here the refusal comes while loading, as an ArtifactError, although the same file loaded
        // a moment ago under Structural.
        load_model(path, device, LoadOptions{0, 0, backend, 0});
        ADD_FAILURE() << "loaded under exact admission";
      } catch (const artifact::ArtifactError& e) {
        EXPECT_NE(std::string(e.what()).find("DFlash2 hidden_size must be 5120"), std::string::npos)
            << e.what();
      }
    }
  }
}

TEST(ModelLoad, MoeModelLoadsAndBindsItsSparseBanks) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  tools::TestModelOptions options;
  options.model = "tiny-moe";
  options.matrix_format = QType::Q8_G32_FP16;
  const auto path = write_model(dir, "moe.drelix", options);
  auto loaded = load_model(path, device);
  const ModelWeights weights = bind_model_weights(*loaded.model);
  ASSERT_EQ(weights.layers.size(), 4u);
  for (const TextLayerWeights& layer : weights.layers) {
    // std::get throws if a layer has another kind of feed-forward block, so the loop also proves
    // that all four layers are sparse.
    const auto& moe = std::get<ops::SparseMoeWeights>(layer.ffn);
    EXPECT_EQ(moe.router_shared_gate.qtype, QType::BF16);
    EXPECT_EQ(moe.router_shared_gate.rows, 9);  // 8 routed experts and the shared score
    EXPECT_EQ(moe.routed_gate_up.qtype, QType::Q8_G32_FP16);
    // The experts are stacked along the rows: 8 experts with 256 gate and up rows each give 2048.
    EXPECT_EQ(moe.routed_gate_up.rows, 8 * 256);
    EXPECT_EQ(moe.routed_gate_up.k, 256);
    EXPECT_EQ(moe.routed_down.rows, 8 * 256);
    // The down projection goes the other way, from 128 intermediate values back to 256 outputs per
    // expert.
    EXPECT_EQ(moe.routed_down.k, 128);
    EXPECT_EQ(moe.shared_gate_up.rows, 256);
    EXPECT_EQ(moe.shared_down.qtype, QType::Q8_G32_FP16);
  }
  // The exact backend admits only the 256-expert geometry of its kernels.
  set_kernel_shape_admission(ShapeAdmission::Exact);
  struct Restore {
    ~Restore() { set_kernel_shape_admission(ShapeAdmission::Structural); }
  } restore;
  try {
    // Binds the model that is already loaded a second time. The admission is checked again on
    // binding, so this refusal is an invalid_argument and not a load error.
    bind_model_weights(*loaded.model);
    ADD_FAILURE() << "bound under exact admission";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("SparseMoe native input requires 256 experts"), std::string::npos)
        << e.what();
  }
}

// The GDN gating weights are BF16 in every generated model; an artifact that
// stores them quantised is refused by the permissive host admission too (the
// exact admission refuses the tiny geometry earlier; the native-form tests
// cover it with a tabled geometry).
TEST(ModelLoad, QuantisedGdnGatingIsRefused) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  const auto path = write_model(dir, "tiny.drelix", {}, [](tools::ArtifactWriter& w) {
    const std::vector<std::uint64_t> shape{8, 256};
    w.add_tensor("quantised_a_b", QType::Q8_G32_FP16, WeightLayout::RowSplit, shape,
                 tools::encode_tensor(QType::Q8_G32_FP16, WeightLayout::RowSplit, shape,
                                      std::vector<float>(8 * 256, 0.25f)));
    // Points both existing names at the new tensor: rows 0 to 3 are elements [0, 1024) and rows 4
    // to 7 are [1024, 2048).
    w.bind_parts("text/layers/0/gdn/a_projection", {{"quantised_a_b", 0, 4 * 256}});
    w.bind_parts("text/layers/0/gdn/b_projection", {{"quantised_a_b", 4 * 256, 8 * 256}});
  });
  // Fails at once if an earlier test has left Exact in force, which would lead to a different
  // refusal.
  ASSERT_EQ(kernel_shape_admission(), ShapeAdmission::Structural);
  // Loading succeeds, as the format of the gating weights is checked only when they are bound.
  auto loaded = load_model(path, device);
  try {
    bind_model_weights(*loaded.model);
    ADD_FAILURE() << "bound quantised gating weights";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "text/layers/0: GDN control requires BF16 weights");
  }
}

// The identity of the tiny model; it changes only when the model's
// mathematics or the identity text's definition changes.
constexpr const char* kTinyIdentityDigest =
    "a4c20d6c5c1d8c97b5324f7a73b60a930d89352181c65cc65ba145051c725954";

TEST(ModelIdentity, TinyDigestIsGoldenAndIgnoresPackaging) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  auto base = load_model(write_model(dir, "tiny.drelix", {}), device);
  const std::string digest = make_model_identity_digest(*base.model);
  // A mismatch prints the identity text, because the digest alone would not show which entry has
  // changed.
  EXPECT_EQ(digest, kTinyIdentityDigest) << model_identity_text(*base.model);
  EXPECT_EQ(digest.size(), 64u);

  tools::TestModelOptions other;
  other.seed = 7;                      // other weight values
  // 1 << 19 is 512 KiB per file.
  other.part_payload_bytes = 1 << 19;  // split over several files
  auto repacked = load_model(write_model(dir, "repacked.drelix", other,
                                         [](tools::ArtifactWriter& w) {
                                           w.metadata() = {{"name", "renamed"}, {"license", "none"}};
                                           w.provenance() = {{"tool", "other"}};
                                         }),
                             device);
  // Seed, file split, metadata and provenance all differ at once, so none of them may enter the
  // digest.
  EXPECT_EQ(make_model_identity_digest(*repacked.model), digest);

  // A different representation changes it.
  tools::TestModelOptions q8;
  q8.matrix_format = QType::Q8_G32_FP16;
  auto quantized = load_model(write_model(dir, "q8.drelix", q8), device);
  EXPECT_NE(make_model_identity_digest(*quantized.model), digest);
}

TEST(ModelIdentity, TextWritesNumbersAndObjectNumbersCanonically) {
  drelix::testing::TempDir dir;
  CudaDevice device(0);
  auto loaded = load_model(write_model(dir, "tiny.drelix", {}), device);
  const std::string text = model_identity_text(*loaded.model);
  // This is 1e-6 stored as a 32-bit float and printed as a double, so the text shows the value the
  // model really holds.
  EXPECT_NE(text.find("\"rms_norm_eps\":9.999999974752427e-07"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("\"rope\":[10000000.0,64,[0,1,2,"), std::string::npos);
  EXPECT_NE(text.find("\"ffn\":[512]"), std::string::npos);
  EXPECT_EQ(text.find("\"vision\""), std::string::npos);
  // Gate and key of layer 3 share the stacked parent: one object number.
  const auto number_of = [&](const std::string& role) {
    // Finds the role, then searches backwards for the start of its record. The searched literal is
    // 11 characters long, so the object number runs from at + 11 to the next comma: a record
    // starting {"parts":[[12,0 gives "12".
    const auto at = text.rfind("{\"parts\":[[", text.find("\"role\":\"" + role + "\""));
    return text.substr(at + 11, text.find(',', at + 11) - at - 11);
  };
  EXPECT_EQ(number_of("text/layers/3/attention/gate"), number_of("text/layers/3/attention/key"));
  // The counterpart to the check above: a role with another parent gets another number, so the
  // equality does not come from a constant.
  EXPECT_NE(number_of("text/layers/3/attention/gate"), number_of("text/layers/3/attention/output"));
}

TEST(ModelLoad, RealGeometryLoadsAndBindsUnderTheStrictBackend) {
  DRELIX_REQUIRE_REAL_GEOMETRY_MODEL();
  set_kernel_shape_admission(ShapeAdmission::Exact);
  // Puts the shared admission back even if an assertion below ends the test early.
  struct Restore {
    ~Restore() { set_kernel_shape_admission(ShapeAdmission::Structural); }
  } restore;
  CudaDevice device(0);
  auto loaded = load_model(drelix::testing::real_geometry_model(), device);
  const ModelWeights weights = bind_model_weights(*loaded.model);
  ASSERT_EQ(weights.layers.size(), 4u);
  const auto& attention = std::get<AttentionMixerWeights>(weights.layers[3].mixer);
  // Under Exact the input projection must bind as a single native matrix; std::get throws if the
  // variant holds another form.
  const Weight& qkgv = std::get<NativeProjectionWeight>(attention.input_projection).weight;
  EXPECT_EQ(qkgv.qtype, QType::Q8_G32_FP16);
  EXPECT_EQ(qkgv.rows, 9216);
  const auto& gdn = std::get<GdnMixerWeights>(weights.layers[0].mixer);
  EXPECT_EQ(std::get<NativeProjectionWeight>(gdn.input_projection).weight.rows, 12288);
  EXPECT_EQ(std::get<NativeProjectionWeight>(gdn.control).weight.qtype, QType::BF16);
  // More than one buffer's worth of staging memory was in use, which shows that a model of this
  // size is uploaded through several buffers.
  EXPECT_GT(loaded.model->statistics.peak_staging_bytes, kStagingBufferBytes);
  // Only the length of the digest is checked, since no golden value is kept for this model.
  EXPECT_EQ(make_model_identity_digest(*loaded.model).size(), 64u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
