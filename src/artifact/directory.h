// The artifact directory: the validated, immutable in-memory form of the JSON
// document that says what an artifact's payload holds (files, tensor and
// resource objects, components, parameter bindings and uses). Built once by
// parse_directory on the model-loading thread, then read-only (thread-safe to
// read). Every failure is an ArtifactError; no partial Directory escapes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "artifact/json_value.h"

namespace drelix {

// Upper bound on how far an operation may compress the activations it reads
// through a use. Fused weights combine to the minimum.
enum class ActivationPolicy : std::uint8_t { A16Only = 0, AllowA8 = 1, AllowA4 = 2 };

}  // namespace drelix

namespace drelix::artifact {

struct FileEntry {
  std::string path;  // empty for the main file, otherwise a sibling file name
  std::uint64_t payload_bytes = 0;
  std::uint64_t payload_offset = 0;  // start of this file's payload in the logical payload
};

struct ArtifactTensor {
  std::vector<std::uint64_t> shape;  // rank 0..16, every extent > 0
  std::string format;                // format name, checked on first use
  std::string layout;                // layout name, checked on first use
  std::uint64_t offset = 0;          // logical payload offset
  std::uint64_t bytes = 0;
};

struct ArtifactResource {
  std::string encoding;  // only "raw_bytes_v1" is readable
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct ArtifactObject {
  std::string id;
  std::variant<ArtifactTensor, ArtifactResource> item;

  bool is_tensor() const noexcept { return std::holds_alternative<ArtifactTensor>(item); }
  std::uint64_t offset() const noexcept;
  std::uint64_t bytes() const noexcept;
};

enum class ProposalDomain : std::uint8_t { kFull, kIndexed };

struct Proposal {
  ProposalDomain domain = ProposalDomain::kFull;
  std::uint64_t rows = 0;  // 0 for full, > 0 for indexed
};

struct Component {
  JsonValue config;                                // an object, handed to the model configuration
  std::optional<std::string> target;               // names a component of the directory
  std::map<std::string, std::uint64_t> resources;  // role -> resource object handle
  std::optional<Proposal> proposal;                // only on "text"
};

// A half-open range [begin, end) of a tensor's logical elements.
struct Part {
  std::uint64_t object_index = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// How a logical parameter is assembled from tensor elements.
struct Binding {
  bool whole_object = false;
  std::vector<Part> parts;
  std::uint64_t logical_elements = 0;
};

struct Use {
  std::string parameter;
  std::string input;
  std::optional<ActivationPolicy> activation_policy;
  std::map<std::string, Binding> auxiliaries;  // role -> binding
};

struct Directory {
  std::map<std::string, Component> components;
  std::vector<ArtifactObject> objects;  // an object handle is its index
  std::map<std::string, std::uint64_t> object_index;
  std::map<std::string, Binding> bindings;
  std::map<std::pair<std::string, std::string>, Use> uses;  // (parameter, input)
  std::vector<FileEntry> files;                             // files[0] is the main file
  std::uint64_t total_payload_bytes = 0;
  JsonValue metadata = JsonValue::object();
  JsonValue provenance = JsonValue::object();

  // "missing component " + id.
  const Component& component(const std::string& id) const;
  // "invalid object handle".
  const ArtifactObject& object(std::uint64_t handle) const;
  // "invalid object handle"; "object does not reference a tensor".
  const ArtifactObject& tensor(std::uint64_t handle) const;
};

// Validates a parsed directory document. main_file_name is the last component
// of the main artifact path; continuation files may not repeat it.
Directory parse_directory(const nlohmann::json& root, const std::string& main_file_name);

// Resolves an object reference: label + ": missing object " + id, label +
// ": wrong object kind for " + id.
std::uint64_t resolve_object(const Directory& directory, const nlohmann::json& value,
                             const std::string& label, bool want_tensor);

// Element count of a tensor object (product of its shape; 1 for rank 0).
std::uint64_t tensor_elements(const ArtifactTensor& tensor);

}  // namespace drelix::artifact
