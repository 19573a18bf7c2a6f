// ArtifactWriter: writes .drelix v3 artifacts (main file, continuation parts,
// JSON directory, embedded resources and encoded tensors) for tests and demos.
// The product only reads artifacts; this is its counterpart for building test
// models. Objects are laid out in the order they are added, each at a 256-byte
// aligned logical offset. Single-threaded; throws std::invalid_argument on
// misuse and std::runtime_error on I/O failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/weight_encoding.h"

namespace drelix::tools {

struct PartRange {
  std::string object;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct WriteOptions {
  // Most payload bytes per file; 0 keeps the whole payload in the main file.
  std::uint64_t part_payload_bytes = 0;
  std::array<std::uint8_t, 16> entry_id{};
};

class ArtifactWriter {
 public:
  // A tensor whose encoded bytes match the geometry of (qtype, layout, shape).
  void add_tensor(const std::string& id, QType qtype, WeightLayout layout, std::vector<std::uint64_t> shape,
                  std::vector<std::byte> encoded);
  // An embedded resource stored as raw bytes ("raw_bytes_v1").
  void add_resource(const std::string& id, std::string_view bytes);

  // A component; `resources` maps roles to resource ids.
  void set_component(const std::string& id, nlohmann::json config, std::optional<std::string> target = {},
                     std::map<std::string, std::string> resources = {},
                     std::optional<nlohmann::json> proposal = {});

  void bind_object(const std::string& parameter, const std::string& object);
  void bind_parts(const std::string& parameter, const std::vector<PartRange>& parts);

  // A use; `auxiliaries` maps roles to binding JSON ({"object": id} or parts).
  void add_use(const std::string& parameter, const std::string& input, std::optional<std::string> policy = {},
               std::optional<nlohmann::json> auxiliaries = {});

  nlohmann::json& metadata() { return metadata_; }
  nlohmann::json& provenance() { return provenance_; }

  // The directory document as it will be written for the given options.
  nlohmann::json directory(const std::filesystem::path& main_path, const WriteOptions& options) const;

  // Writes the main file at `path` and its parts next to it (named
  // "<main file name>.part<i>"). Returns the paths written, main file first.
  std::vector<std::filesystem::path> write(const std::filesystem::path& path,
                                           const WriteOptions& options) const;

  std::uint64_t payload_bytes() const noexcept { return payload_.size(); }

 private:
  void place(nlohmann::json descriptor, const std::vector<std::byte>& bytes);
  void place(nlohmann::json descriptor, const std::byte* bytes, std::size_t size);
  std::vector<std::uint64_t> split(const WriteOptions& options) const;

  std::vector<std::byte> payload_;
  nlohmann::json objects_ = nlohmann::json::array();
  nlohmann::json components_ = nlohmann::json::object();
  nlohmann::json bindings_ = nlohmann::json::object();
  nlohmann::json uses_ = nlohmann::json::array();
  nlohmann::json metadata_ = nlohmann::json::object();
  nlohmann::json provenance_ = nlohmann::json::object();
};

}  // namespace drelix::tools
