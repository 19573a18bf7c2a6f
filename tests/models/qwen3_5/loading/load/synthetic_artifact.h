// Small hand-made artifacts for the loading tests: direct tensors of given
// shapes and formats, bindings and uses, written into a scratch directory and
// opened with the artifact reader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "artifact/artifact_reader.h"
#include "artifact_writer/artifact_writer.h"
#include "support/temp_dir.h"

namespace drelix::models::qwen3_5::testing {

class SyntheticArtifact {
 public:
  SyntheticArtifact();

  // A Direct tensor (BF16, FP32 or INT32) of the given values (zeros when
  // empty), bound as the whole object to `bind` when that is non-empty.
  void tensor(const std::string& id, QType qtype, std::vector<std::uint64_t> shape,
              std::vector<float> values = {}, const std::string& bind = {});
  void int32(const std::string& id, const std::vector<std::int32_t>& values, const std::string& bind = {});
  tools::ArtifactWriter& writer() { return writer_; }

  std::unique_ptr<artifact::ArtifactReader> open();

 private:
  tools::ArtifactWriter writer_;
  drelix::testing::TempDir dir_;
  int written_ = 0;
};

}  // namespace drelix::models::qwen3_5::testing
