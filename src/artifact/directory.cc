#include "artifact/directory.h"

#include <nlohmann/json.hpp>
#include <set>

#include "artifact/artifact_error.h"
#include "artifact/json_checks.h"

namespace drelix::artifact {

std::uint64_t ArtifactObject::offset() const noexcept {
  return std::visit([](const auto& o) { return o.offset; }, item);
}

std::uint64_t ArtifactObject::bytes() const noexcept {
  return std::visit([](const auto& o) { return o.bytes; }, item);
}

const Component& Directory::component(const std::string& id) const {
  auto found = components.find(id);
  if (found == components.end()) throw ArtifactError("missing component " + id);
  return found->second;
}

const ArtifactObject& Directory::object(std::uint64_t handle) const {
  if (handle >= objects.size()) throw ArtifactError("invalid object handle");
  return objects[handle];
}

const ArtifactObject& Directory::tensor(std::uint64_t handle) const {
  const ArtifactObject& found = object(handle);
  if (!found.is_tensor()) throw ArtifactError("object does not reference a tensor");
  return found;
}

std::uint64_t tensor_elements(const ArtifactTensor& tensor) {
  std::uint64_t count = 1;
  for (std::uint64_t extent : tensor.shape) count = checked_mul(count, extent, "tensor elements");
  return count;
}

std::uint64_t resolve_object(const Directory& directory, const nlohmann::json& value,
                             const std::string& label, bool want_tensor) {
  const std::string id = json_string(value, label);
  auto found = directory.object_index.find(id);
  if (found == directory.object_index.end()) throw ArtifactError(label + ": missing object " + id);
  if (directory.objects[found->second].is_tensor() != want_tensor) {
    throw ArtifactError(label + ": wrong object kind for " + id);
  }
  return found->second;
}

namespace {

// Continuation names open files next to the main file: plain portable names
// only ([A-Za-z0-9._-], 1 to 255 bytes, no leading dot), so none can reach a
// parent directory, a hidden file or another path.
bool is_sibling_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void parse_files(const nlohmann::json& files, const std::string& main_file_name, Directory& out) {
  if (!files.is_array() || files.empty()) throw ArtifactError("files must be a nonempty array");
  std::set<std::string> taken{main_file_name};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& element = files[i];
    require_members(element, {"path", "payload_bytes"}, {}, "file");
    FileEntry entry;
    if (i == 0) {
      if (!element["path"].is_null()) throw ArtifactError("files[0].path must be null");
    } else {
      entry.path = json_string(element["path"], "file path");
      if (!is_sibling_name(entry.path) || !taken.insert(entry.path).second) {
        throw ArtifactError("invalid or duplicate sibling filename: " + entry.path);
      }
    }
    entry.payload_bytes = json_u64(element["payload_bytes"], "file payload bytes", true);
    entry.payload_offset = total;
    total = checked_add(total, entry.payload_bytes, "total payload bytes");
    out.files.push_back(std::move(entry));
  }
  out.total_payload_bytes = total;
}

void parse_objects(const nlohmann::json& objects, Directory& out) {
  if (!objects.is_array() || objects.empty()) throw ArtifactError("objects must be a nonempty array");
  std::uint64_t previous_end = 0;
  for (const auto& element : objects) {
    if (!element.is_object() || !element.contains("kind")) throw ArtifactError("invalid object descriptor");
    const std::string kind = json_string(element["kind"], "object kind");
    const bool tensor = kind == "tensor";
    if (tensor) {
      require_members(element, {"id", "kind", "shape", "format", "layout", "offset", "bytes"}, {}, "tensor");
    } else if (kind == "resource") {
      require_members(element, {"id", "kind", "encoding", "offset", "bytes"}, {}, "resource");
    } else {
      throw ArtifactError("unknown object kind " + kind);
    }
    ArtifactObject object;
    object.id = json_string(element["id"], "object id");
    const std::string& id = object.id;
    const std::uint64_t offset = json_u64(element["offset"], id, false);
    const std::uint64_t bytes = json_u64(element["bytes"], id, true);
    const std::uint64_t end = checked_add(offset, bytes, id);
    if (offset < previous_end || end > out.total_payload_bytes) {
      throw ArtifactError(id + ": object overlaps, is out of order or exceeds payload");
    }
    if (!out.object_index.emplace(id, out.objects.size()).second) {
      throw ArtifactError("duplicate object id " + id);
    }
    if (tensor) {
      ArtifactTensor t;
      const auto& shape = element["shape"];
      if (!shape.is_array() || shape.size() > 16)
        throw ArtifactError(id + ": shape must have rank 0 through 16");
      std::uint64_t product = 1;
      for (const auto& extent : shape) {
        t.shape.push_back(json_u64(extent, id, true));
        product = checked_mul(product, t.shape.back(), id);
      }
      t.format = json_string(element["format"], id);
      t.layout = json_string(element["layout"], id);
      t.offset = offset;
      t.bytes = bytes;
      object.item = std::move(t);
    } else {
      object.item = ArtifactResource{json_string(element["encoding"], id), offset, bytes};
    }
    out.objects.push_back(std::move(object));
    previous_end = end;
  }
}

Proposal parse_proposal(const nlohmann::json& value) {
  require_members(value, {"domain"}, {"rows"}, "proposal");
  const std::string domain = json_string(value["domain"], "proposal domain");
  if (domain == "full" && !value.contains("rows")) return Proposal{ProposalDomain::kFull, 0};
  if (domain == "indexed" && value.contains("rows")) {
    return Proposal{ProposalDomain::kIndexed, json_u64(value["rows"], "proposal rows", true)};
  }
  throw ArtifactError("proposal must be full without rows or indexed with positive rows");
}

void parse_components(const nlohmann::json& components, Directory& out) {
  if (!components.is_object() || !components.contains("text")) {
    throw ArtifactError("components must contain text");
  }
  for (const auto& [id, value] : components.items()) {
    json_string(nlohmann::json(id), "component id");
    require_members(value, {"config"}, {"target", "resources", "proposal"}, id);
    Component component;
    if (!value["config"].is_object()) throw ArtifactError(id + ": config must be an object");
    component.config = value["config"];
    if (value.contains("target")) {
      std::string target = json_string(value["target"], id + " target");
      if (!components.contains(target)) throw ArtifactError(id + ": missing target " + target);
      component.target = std::move(target);
    }
    if (value.contains("resources")) {
      const auto& resources = value["resources"];
      if (!resources.is_object()) throw ArtifactError(id + ": resources must be an object");
      for (const auto& [role, reference] : resources.items()) {
        json_string(nlohmann::json(role), "resource role");
        component.resources[role] = resolve_object(out, reference, id + "/" + role, false);
      }
    }
    if (value.contains("proposal")) {
      if (id != "text") throw ArtifactError("only text may declare proposal");
      component.proposal = parse_proposal(value["proposal"]);
    }
    out.components.emplace(id, std::move(component));
  }
}

Binding parse_binding(const Directory& directory, const nlohmann::json& value, const std::string& label) {
  if (!value.is_object()) throw ArtifactError(label + ": expected Binding object");
  Binding binding;
  if (value.size() == 1 && value.contains("object")) {
    const std::uint64_t handle = resolve_object(directory, value["object"], label, true);
    const auto& tensor = std::get<ArtifactTensor>(directory.objects[handle].item);
    binding.whole_object = true;
    binding.logical_elements = tensor_elements(tensor);
    binding.parts.push_back(Part{handle, 0, binding.logical_elements});
    return binding;
  }
  require_members(value, {"parts"}, {}, label);
  const auto& parts = value["parts"];
  if (!parts.is_array() || parts.empty()) throw ArtifactError(label + ": parts must be a nonempty array");
  for (const auto& part : parts) {
    require_members(part, {"object", "range"}, {}, label);
    const std::uint64_t handle = resolve_object(directory, part["object"], label, true);
    const auto& range = part["range"];
    if (!range.is_array() || range.size() != 2)
      throw ArtifactError(label + ": range must contain two integers");
    const std::uint64_t begin = json_u64(range[0], label, false);
    const std::uint64_t end = json_u64(range[1], label, false);
    const auto& tensor = std::get<ArtifactTensor>(directory.objects[handle].item);
    if (begin >= end || end > tensor_elements(tensor)) {
      throw ArtifactError(label + ": Part exceeds source logical elements");
    }
    binding.logical_elements = checked_add(binding.logical_elements, end - begin, label);
    binding.parts.push_back(Part{handle, begin, end});
  }
  return binding;
}

void parse_bindings(const nlohmann::json& bindings, Directory& out) {
  if (!bindings.is_object()) throw ArtifactError("bindings must be an object");
  for (const auto& [name, value] : bindings.items()) {
    json_string(nlohmann::json(name), "parameter name");
    out.bindings[name] = parse_binding(out, value, name);
  }
}

std::optional<ActivationPolicy> parse_policy(const std::string& text) {
  if (text == "A16Only") return ActivationPolicy::A16Only;
  if (text == "AllowA8") return ActivationPolicy::AllowA8;
  if (text == "AllowA4") return ActivationPolicy::AllowA4;
  return std::nullopt;
}

void parse_uses(const nlohmann::json& uses, Directory& out) {
  if (!uses.is_array()) throw ArtifactError("uses must be an array");
  for (const auto& element : uses) {
    require_members(element, {"parameter", "input"}, {"activation_policy", "auxiliaries"}, "Use");
    Use use;
    use.parameter = json_string(element["parameter"], "Use parameter");
    use.input = json_string(element["input"], "Use input");
    const std::string label = use.parameter + "@" + use.input;
    if (!out.bindings.contains(use.parameter)) throw ArtifactError(label + ": missing parameter");
    if (element.contains("activation_policy")) {
      const std::string text = json_string(element["activation_policy"], label);
      use.activation_policy = parse_policy(text);
      if (!use.activation_policy) throw ArtifactError(label + ": unknown activation policy " + text);
    }
    if (element.contains("auxiliaries")) {
      const auto& auxiliaries = element["auxiliaries"];
      if (!auxiliaries.is_object()) throw ArtifactError(label + ": auxiliaries must be an object");
      for (const auto& [role, value] : auxiliaries.items()) {
        json_string(nlohmann::json(role), "auxiliary role");
        use.auxiliaries[role] = parse_binding(out, value, label + "/" + role);
      }
    }
    auto key = std::make_pair(use.parameter, use.input);
    if (!out.uses.emplace(std::move(key), std::move(use)).second)
      throw ArtifactError(label + ": duplicate Use");
  }
}

}  // namespace

Directory parse_directory(const nlohmann::json& root, const std::string& main_file_name) {
  require_members(root, {"components", "objects", "bindings", "uses", "files"}, {"metadata", "provenance"},
                  "directory");
  Directory out;
  parse_files(root["files"], main_file_name, out);
  parse_objects(root["objects"], out);
  parse_components(root["components"], out);
  parse_bindings(root["bindings"], out);
  parse_uses(root["uses"], out);
  if (root.contains("metadata")) out.metadata = root["metadata"];
  if (root.contains("provenance")) out.provenance = root["provenance"];
  if (!out.metadata->is_object() || !out.provenance->is_object()) {
    throw ArtifactError("metadata and provenance must be objects");
  }
  if (out.metadata->contains("name")) json_string((*out.metadata)["name"], "metadata.name");
  return out;
}

}  // namespace drelix::artifact
