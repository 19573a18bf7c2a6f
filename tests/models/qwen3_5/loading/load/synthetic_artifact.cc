/*
 * Collects tensors and bindings in one in-memory writer and puts them on disk only when open() is
 * called, so everything must be added before that.
 */
#include "synthetic_artifact.h"

#include "artifact_writer/tensor_encoders.h"
#include "core/weight_encoding.h"

namespace drelix::models::qwen3_5::testing {

SyntheticArtifact::SyntheticArtifact() { writer_.set_component("text", nlohmann::json::object()); }

void SyntheticArtifact::tensor(const std::string& id, QType qtype, std::vector<std::uint64_t> shape,
                               std::vector<float> values, const std::string& bind) {
  // The encoder needs one value per element, so an empty list is expanded to zeros.
  if (values.empty()) values.assign(weight_element_count(shape), 0.0f);
  writer_.add_tensor(id, qtype, WeightLayout::Direct, shape,
                     tools::encode_tensor(qtype, WeightLayout::Direct, shape, values));
  if (!bind.empty()) writer_.bind_object(bind, id);
}

void SyntheticArtifact::int32(const std::string& id, const std::vector<std::int32_t>& values,
                              const std::string& bind) {
  writer_.add_tensor(id, QType::INT32, WeightLayout::Direct, {values.size()}, tools::encode_int32(values));
  if (!bind.empty()) writer_.bind_object(bind, id);
}

std::unique_ptr<artifact::ArtifactReader> SyntheticArtifact::open() {
  // The counter gives each call a new file name, so a later open() does not overwrite the file an
  // earlier reader was opened on.
  const auto path = dir_.path() / ("synthetic" + std::to_string(written_++) + ".drelix");
  writer_.write(path, {});
  return artifact::open_artifact(path);
}

}  // namespace drelix::models::qwen3_5::testing
