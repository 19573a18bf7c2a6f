#include "artifact_writer/artifact_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "artifact/format_names.h"

namespace drelix::tools {

namespace {

constexpr std::uint64_t kObjectAlignment = 256;
constexpr std::uint64_t kPayloadAlignment = 4096;

std::uint64_t round_up(std::uint64_t x, std::uint64_t m) { return (x + m - 1) / m * m; }

void put_le64(char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

void write_file(const std::filesystem::path& path, const std::string& head, const std::byte* payload,
                std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(payload), static_cast<std::streamsize>(bytes));
  out.close();  // buffered bytes can still fail here (a full disk)
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void ArtifactWriter::place(nlohmann::json descriptor, const std::byte* bytes, std::size_t size) {
  if (size == 0) throw std::invalid_argument(descriptor["id"].get<std::string>() + ": empty object");
  const std::uint64_t offset = round_up(payload_.size(), kObjectAlignment);
  payload_.resize(offset);
  payload_.insert(payload_.end(), bytes, bytes + size);
  descriptor["offset"] = offset;
  descriptor["bytes"] = size;
  objects_.push_back(std::move(descriptor));
}

void ArtifactWriter::place(nlohmann::json descriptor, const std::vector<std::byte>& bytes) {
  place(std::move(descriptor), bytes.data(), bytes.size());
}

void ArtifactWriter::add_tensor(const std::string& id, QType qtype, WeightLayout layout,
                                std::vector<std::uint64_t> shape, std::vector<std::byte> encoded) {
  const WeightEncoding encoding(qtype, layout, shape);
  if (encoding.encoded_bytes != encoded.size()) {
    throw std::invalid_argument(id + ": encoded bytes differ from the format's geometry");
  }
  place({{"id", id},
         {"kind", "tensor"},
         {"shape", shape},
         {"format", std::string(artifact::qtype_name(qtype))},
         {"layout", std::string(artifact::weight_layout_name(layout))}},
        encoded);
}

void ArtifactWriter::add_resource(const std::string& id, std::string_view bytes) {
  place({{"id", id}, {"kind", "resource"}, {"encoding", "raw_bytes_v1"}},
        reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
}

void ArtifactWriter::set_component(const std::string& id, nlohmann::json config,
                                   std::optional<std::string> target,
                                   std::map<std::string, std::string> resources,
                                   std::optional<nlohmann::json> proposal) {
  nlohmann::json component = {{"config", std::move(config)}};
  if (target) component["target"] = *target;
  if (!resources.empty()) component["resources"] = resources;
  if (proposal) component["proposal"] = *proposal;
  components_[id] = std::move(component);
}

void ArtifactWriter::bind_object(const std::string& parameter, const std::string& object) {
  bindings_[parameter] = {{"object", object}};
}

void ArtifactWriter::bind_parts(const std::string& parameter, const std::vector<PartRange>& parts) {
  nlohmann::json list = nlohmann::json::array();
  for (const PartRange& part : parts)
    list.push_back({{"object", part.object}, {"range", {part.begin, part.end}}});
  bindings_[parameter] = {{"parts", std::move(list)}};
}

void ArtifactWriter::add_use(const std::string& parameter, const std::string& input,
                             std::optional<std::string> policy, std::optional<nlohmann::json> auxiliaries) {
  nlohmann::json use = {{"parameter", parameter}, {"input", input}};
  if (policy) use["activation_policy"] = *policy;
  if (auxiliaries) use["auxiliaries"] = *auxiliaries;
  uses_.push_back(std::move(use));
}

std::vector<std::uint64_t> ArtifactWriter::split(const WriteOptions& options) const {
  if (payload_.empty()) throw std::invalid_argument("artifact has no objects");
  std::vector<std::uint64_t> sizes;
  const std::uint64_t total = payload_.size();
  const std::uint64_t step = options.part_payload_bytes == 0 ? total : options.part_payload_bytes;
  for (std::uint64_t at = 0; at < total; at += step) sizes.push_back(std::min(step, total - at));
  return sizes;
}

nlohmann::json ArtifactWriter::directory(const std::filesystem::path& main_path,
                                         const WriteOptions& options) const {
  nlohmann::json files = nlohmann::json::array();
  const std::string stem = main_path.filename().string();
  const auto sizes = split(options);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    nlohmann::json path =
        i == 0 ? nlohmann::json(nullptr) : nlohmann::json(stem + ".part" + std::to_string(i));
    files.push_back({{"path", path}, {"payload_bytes", sizes[i]}});
  }
  nlohmann::json root = {{"files", files},
                         {"objects", objects_},
                         {"components", components_},
                         {"bindings", bindings_},
                         {"uses", uses_}};
  if (!metadata_.empty()) root["metadata"] = metadata_;
  if (!provenance_.empty()) root["provenance"] = provenance_;
  return root;
}

std::vector<std::filesystem::path> ArtifactWriter::write(const std::filesystem::path& path,
                                                         const WriteOptions& options) const {
  const nlohmann::json root = directory(path, options);
  const std::string text = root.dump();
  const auto sizes = split(options);

  std::string head(32, '\0');
  std::memcpy(head.data(), "DRELIX\0\x03", 8);
  put_le64(head.data() + 8, text.size());
  std::memcpy(head.data() + 16, options.entry_id.data(), 16);
  head += text;
  head.resize(round_up(head.size(), kPayloadAlignment), '\0');

  std::vector<std::filesystem::path> written{path};
  write_file(path, head, payload_.data(), sizes[0]);
  std::uint64_t at = sizes[0];
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    std::string part(kPayloadAlignment, '\0');
    std::memcpy(part.data(), "DRLPRT\0\x03", 8);
    put_le64(part.data() + 8, i);
    std::memcpy(part.data() + 16, options.entry_id.data(), 16);
    const auto file = path.parent_path() / root["files"][i]["path"].get<std::string>();
    write_file(file, part, payload_.data() + at, sizes[i]);
    written.push_back(file);
    at += sizes[i];
  }
  return written;
}

}  // namespace drelix::tools
