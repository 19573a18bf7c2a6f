#include "runtime/planning/cost_presets.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "platform/file_io.h"

namespace drelix::runtime {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kArtifactType = "drelix_context_cost_presets";
constexpr std::uint64_t kSchemaVersion = 3;
constexpr std::array<const char*, 3> kDirectionNames = {"d2h", "h2d", "d2d"};

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// The member checks every object of the file goes through.
void check_members(const Json& value, const std::string& path,
                   std::initializer_list<const char*> required,
                   std::initializer_list<const char*> optional) {
  if (!value.is_object()) refuse(path + " must be an object");
  for (const char* name : required) {
    if (!value.contains(name)) refuse(path + " is missing '" + name + "'");
  }
  for (const auto& item : value.items()) {  // sorted by key
    bool known = false;
    for (const char* name : required) known = known || item.key() == name;
    for (const char* name : optional) known = known || item.key() == name;
    if (!known) refuse(path + " contains unknown member '" + item.key() + "'");
  }
}

bool is_unsigned_integer(const Json& value) {
  if (value.is_number_unsigned()) return true;
  // A JSON integer the reader kept signed ("-0") counts when it is not negative.
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

std::uint64_t unsigned_member(const Json& object, const char* name, const std::string& path) {
  const Json& value = object.at(name);
  const std::string member_path = path + "." + name;
  if (!is_unsigned_integer(value)) refuse(member_path + " must be an unsigned integer");
  return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

std::string nonempty_string(const Json& value, const std::string& path) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
    refuse(path + " must be a nonempty string");
  }
  return value.get<std::string>();
}

void check_optional_object(const Json& object, const char* name, const std::string& path) {
  const auto it = object.find(name);
  if (it != object.end() && !it->is_object()) refuse(path + "." + name + " must be an object");
}

void check_coefficients(const PrefillCostCoefficients& c, const std::string& path) {
  if (c.chunk_ns == 0 && c.token_ns_q32 == 0 && c.attention_pair_ns_q32 == 0) {
    refuse(path + " has no text cost");
  }
  if (c.vision_item_ns == 0 && c.vision_patch_ns_q32 == 0) refuse(path + " has no Vision cost");
}

bool direction_is_empty(const TransferCostCoefficients& c) {
  return c.batch_ns == 0 && c.operation_ns == 0 && c.ns_per_byte_q32 == 0;
}

std::array<TransferCostCoefficients, 3> parse_transfer(const Json& value, const std::string& path) {
  check_members(value, path, {"d2h", "h2d", "d2d"}, {});
  std::array<TransferCostCoefficients, 3> table{};
  for (std::size_t d = 0; d < kDirectionNames.size(); ++d) {
    const std::string direction_path = path + "." + kDirectionNames[d];
    const Json& direction = value.at(kDirectionNames[d]);
    check_members(direction, direction_path, {"batch_ns", "operation_ns", "ns_per_byte_q32"}, {});
    table[d].batch_ns = unsigned_member(direction, "batch_ns", direction_path);
    table[d].operation_ns = unsigned_member(direction, "operation_ns", direction_path);
    table[d].ns_per_byte_q32 = unsigned_member(direction, "ns_per_byte_q32", direction_path);
    if (direction_is_empty(table[d])) refuse(direction_path + " has no measurable cost");
  }
  return table;
}

PrefillCostPreset parse_prefill_entry(const Json& value, const std::string& path) {
  check_members(value, path, {"prefill_signature", "coefficients"}, {"provenance"});
  check_optional_object(value, "provenance", path);
  PrefillCostPreset entry;
  entry.prefill_signature = nonempty_string(value.at("prefill_signature"), path + ".prefill_signature");
  const std::string c_path = path + ".coefficients";
  const Json& c = value.at("coefficients");
  check_members(c, c_path,
                {"chunk_ns", "token_ns_q32", "attention_pair_ns_q32", "vision_item_ns",
                 "vision_patch_ns_q32"},
                {});
  entry.coefficients.chunk_ns = unsigned_member(c, "chunk_ns", c_path);
  entry.coefficients.token_ns_q32 = unsigned_member(c, "token_ns_q32", c_path);
  entry.coefficients.attention_pair_ns_q32 = unsigned_member(c, "attention_pair_ns_q32", c_path);
  entry.coefficients.vision_item_ns = unsigned_member(c, "vision_item_ns", c_path);
  entry.coefficients.vision_patch_ns_q32 = unsigned_member(c, "vision_patch_ns_q32", c_path);
  check_coefficients(entry.coefficients, c_path);
  return entry;
}

MachineCostPreset parse_machine(const Json& value, const std::string& path) {
  check_members(value, path, {"hardware_class", "transfer", "prefill"}, {"transfer_provenance"});
  check_optional_object(value, "transfer_provenance", path);
  MachineCostPreset machine;
  machine.hardware_class = nonempty_string(value.at("hardware_class"), path + ".hardware_class");
  const Json& transfer = value.at("transfer");
  if (!transfer.is_null()) {
    machine.transfer = parse_transfer(transfer, path + ".transfer");
    machine.has_transfer = true;
  }
  const Json& prefill = value.at("prefill");
  if (!prefill.is_array()) refuse(path + ".prefill must be an array");
  machine.prefill.reserve(prefill.size());
  for (std::size_t j = 0; j < prefill.size(); ++j) {
    machine.prefill.push_back(parse_prefill_entry(prefill[j], path + ".prefill[" + std::to_string(j) + "]"));
  }
  return machine;
}

Json parse_document(std::string_view text, const std::string& source) {
  const std::string prefix = "invalid context-cost preset JSON in " + source + ": ";
  if (text.size() > kMaxContextCostPresetBytes) {
    refuse(prefix + "document exceeds " + std::to_string(kMaxContextCostPresetBytes) + " bytes");
  }
  // The reader builds the tree without recursion; the depth bound keeps
  // hostile nesting from costing more than a flat document of the same size.
  const Json::parser_callback_t bound_depth = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxContextCostPresetDepth) {
      refuse(prefix + "nesting exceeds " + std::to_string(kMaxContextCostPresetDepth) + " levels");
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bound_depth);
  } catch (const Json::exception& error) {
    refuse(prefix + error.what());
  }
}

}  // namespace

std::string read_context_cost_preset_file(const std::filesystem::path& path) {
  const std::string failure = "failed to open context-cost preset file: " + path.string();
  platform::ReadOnlyFile file;
  std::uint64_t size = 0;
  if (file.open(path, platform::OpenMode::kBuffered, platform::FinalLink::kFollow) != 0 ||
      file.size(size) != 0) {
    throw std::runtime_error(failure);
  }
  if (size > kMaxContextCostPresetBytes) {
    throw std::runtime_error("context-cost preset file is too large: " + path.string());
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::uint64_t offset = 0;
  while (offset < size) {
    std::size_t got = 0;
    if (file.read_at(offset, reinterpret_cast<std::byte*>(text.data() + offset),
                     static_cast<std::size_t>(size - offset), got) != 0) {
      throw std::runtime_error(failure);
    }
    if (got == 0) break;  // the file shrank while it was read
    offset += got;
  }
  text.resize(static_cast<std::size_t>(offset));
  return text;
}

std::vector<MachineCostPreset> parse_context_cost_presets(std::string_view text,
                                                          std::string_view source) {
  const std::string src(source);
  const Json document = parse_document(text, src);
  check_members(document, src, {"schema_version", "artifact_type", "machines"}, {});
  const Json& version = document.at("schema_version");
  if (!is_unsigned_integer(version)) refuse(src + ".schema_version must be an unsigned integer");
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != kSchemaVersion) {
    refuse("unsupported context-cost preset schema_version in " + src);
  }
  if (nonempty_string(document.at("artifact_type"), src + ".artifact_type") != kArtifactType) {
    refuse("invalid context-cost artifact_type in " + src);
  }
  const Json& machines = document.at("machines");
  if (!machines.is_array()) refuse(src + ".machines must be an array");
  std::vector<MachineCostPreset> presets;
  presets.reserve(machines.size());
  for (std::size_t i = 0; i < machines.size(); ++i) {
    presets.push_back(parse_machine(machines[i], src + ".machines[" + std::to_string(i) + "]"));
  }
  validate_machine_cost_presets(presets, src);
  return presets;
}

void validate_machine_cost_presets(const std::vector<MachineCostPreset>& presets,
                                   std::string_view source) {
  std::unordered_set<std::string> classes;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const MachineCostPreset& machine = presets[i];
    const std::string path = std::string(source) + ".machines[" + std::to_string(i) + "]";
    if (machine.hardware_class.empty()) refuse(path + ".hardware_class is empty");
    if (machine.has_transfer) {
      for (std::size_t d = 0; d < machine.transfer.size(); ++d) {
        if (direction_is_empty(machine.transfer[d])) {
          refuse(path + ".transfer[" + std::to_string(d) + "] has no measurable cost");
        }
      }
    } else if (machine.prefill.empty()) {
      refuse(path + " contains no cost data");
    }
    if (!classes.insert(machine.hardware_class).second) {
      refuse("duplicate context-cost hardware_class: " + machine.hardware_class);
    }
    std::unordered_set<std::string> signatures;
    for (std::size_t j = 0; j < machine.prefill.size(); ++j) {
      const PrefillCostPreset& entry = machine.prefill[j];
      const std::string entry_path = path + ".prefill[" + std::to_string(j) + "]";
      if (entry.prefill_signature.empty()) refuse(path + ".prefill has an empty identity");
      check_coefficients(entry.coefficients, entry_path + ".coefficients");
      if (!signatures.insert(entry.prefill_signature).second) {
        refuse("duplicate context-cost prefill identity: " + machine.hardware_class + "/" +
               entry.prefill_signature);
      }
    }
  }
}

}  // namespace drelix::runtime
