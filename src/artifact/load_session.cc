/*
 * Collects what a model load needs from the artifact and turns it into a placement plan.
 * Declarations and resource reads record their demands in demands_, indexed by object handle, and
 * owning_host_values reuses bytes already held there. plan_placement then assigns arena offsets
 * and moves the host bytes out, so it has to come after those calls. materialize_regions works on
 * the uploaded objects and joins a parameter's parts into one view.
 */
#include "artifact/load_session.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "artifact/artifact_error.h"
#include "artifact/json_checks.h"

namespace drelix::artifact {
namespace {

// Element count of a declared shape, with the weight geometry's messages as
// artifact failures.
std::uint64_t shape_elements(std::span<const std::uint64_t> shape) {
  try {
    return weight_element_count(shape);
  } catch (const std::exception& e) {
    throw ArtifactError(e.what());
  }
}

// Builds the value from the highest byte down, so the result depends neither on the host's byte
// order nor on the alignment of p: the bytes 01 02 00 00 give 0x0201, which is 513.
std::uint32_t load_u32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint32_t>(p[i]);
  return v;
}

}  // namespace

std::vector<std::int32_t> HostValues::as_int32() const {
  // The size comparison keeps the loop below inside bytes. The product is checked so that a huge
  // count cannot wrap round to a matching size.
  if (qtype != QType::INT32 || checked_mul(count, 4, "integer values") != bytes.size()) {
    throw ArtifactError("semantic table requires INT32 values");
  }
  std::vector<std::int32_t> values(count);
  for (std::uint64_t i = 0; i < count; ++i) values[i] = static_cast<std::int32_t>(load_u32(&bytes[4 * i]));
  return values;
}

float HostValues::as_fp32_scalar() const {
  if (qtype != QType::FP32 || count != 1 || bytes.size() != 4) {
    throw ArtifactError("auxiliary requires one represented FP32 value");
  }
  const std::uint32_t bits = load_u32(bytes.data());
  float value;
  // Copies the bit pattern; a pointer cast to float would break the aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

LoadSession::LoadSession(ArtifactReader& reader)
    : reader_(&reader), demands_(reader.directory().objects.size()) {}

// Checks the shape against the binding, then marks the object behind each part. Demands are
// recorded part by part, so a throw on a later part leaves the earlier ones in place.
DeclaredBinding LoadSession::declare_parameter(const std::string& name,
                                               std::vector<std::uint64_t> logical_shape, BackingKind backing,
                                               std::optional<QType> value_type) {
  const Directory& dir = directory();
  const auto found = dir.bindings.find(name);
  if (found == dir.bindings.end()) throw ArtifactError("missing logical parameter " + name);
  const Binding& binding = found->second;
  const std::uint64_t elements = shape_elements(logical_shape);
  // An equal element count is enough for a binding of ranges. For a whole object the tensor's own
  // shape must agree too, so 2x6 declared over a 3x4 tensor fails although both have 12 elements.
  bool matches = elements == binding.logical_elements;
  if (matches && binding.whole_object && !binding.parts.empty()) {
    const ArtifactTensor& tensor =
        std::get<ArtifactTensor>(dir.tensor(binding.parts.front().object_index).item);
    matches = tensor.shape == logical_shape;
  }
  if (!matches) throw ArtifactError(name + ": logical shape differs from Binding coverage");

  for (const Part& part : binding.parts) {
    const WeightEncoding& encoding = reader_->encoding(part.object_index);
    if (value_type && encoding.qtype != *value_type) {
      throw ArtifactError(name + ": representation does not match its mathematical value type");
    }
    ObjectDemand& demand = demands_.at(part.object_index);
    switch (backing) {
      case BackingKind::Device:
        demand.device = true;
        // The alignment is only ever raised, so an object shared by several parameters ends up
        // with the strictest one asked for.
        demand.device_alignment = std::max({demand.device_alignment, kWeightAlignment, encoding.alignment});
        break;
      case BackingKind::Host:
        (void)read_resource(part.object_index);
        break;
      // Nothing is demanded of the object here, as owning_host_values makes its own copy of such
      // values.
      case BackingKind::OwningHostValues:
        break;
    }
  }
  return DeclaredBinding{name,          std::move(logical_shape), binding.whole_object,
                         binding.parts, binding.logical_elements, backing};
}

std::span<const std::byte> LoadSession::read_resource(std::uint64_t object) {
  ObjectDemand& demand = demands_.at(object);
  reader_->validate_object(object);
  // The flag and not the buffer size marks a finished read, so an empty object is not read again.
  if (!demand.host) {
    demand.host_bytes = reader_->read_object(object);
    host_read_bytes_ = checked_add(host_read_bytes_, demand.host_bytes.size(), "Host read bytes");
    // Set last, so a failed read or count does not leave the object marked as held.
    demand.host = true;
  }
  return demand.host_bytes;
}

// Since the bytes are read through read_resource, the object also becomes one of the plan's host
// placements.
std::uint64_t LoadSession::component_resource(const std::string& component, const std::string& role) {
  const Component& found = directory().component(component);
  const auto resource = found.resources.find(role);
  if (resource == found.resources.end()) throw ArtifactError(component + ": missing resource " + role);
  (void)read_resource(resource->second);
  return resource->second;
}

const Use& LoadSession::use(const std::string& parameter, const std::string& input) const {
  const auto found = directory().uses.find({parameter, input});
  if (found == directory().uses.end()) throw ArtifactError("missing Use " + parameter + "@" + input);
  return found->second;
}

// Copies the binding's parts one after another into a new buffer, with filled as the end of the
// data so far. Without value_type, the first part's format decides the type that the other parts
// must share.
HostValues LoadSession::owning_host_values(const Binding& binding, std::optional<QType> value_type) {
  const Directory& dir = directory();
  if (binding.parts.empty()) throw ArtifactError("value Binding is empty");
  HostValues values;
  values.count = binding.logical_elements;
  values.qtype = value_type ? *value_type : reader_->encoding(binding.parts.front().object_index).qtype;
  std::uint64_t size = 0;
  switch (values.qtype) {
    case QType::BF16:
      size = 2;
      break;
    case QType::FP32:
    case QType::INT32:
      size = 4;
      break;
    default:
      throw ArtifactError("owning Host values require a direct numeric format");
  }
  const std::uint64_t total = checked_mul(values.count, size, "Host value bytes");
  // Tested before the allocation, so an oversized count is refused without reserving memory for
  // it.
  if (total > kMaxResourceBytes) throw ArtifactError("Host value bytes exceed the resource limit");
  values.bytes.assign(total, std::byte{0});

  std::uint64_t filled = 0;
  for (const Part& part : binding.parts) {
    const WeightEncoding& encoding = reader_->encoding(part.object_index);
    // The byte positions below are element index times element size, which holds only for the
    // direct layout.
    if (encoding.layout != WeightLayout::Direct || encoding.qtype != values.qtype || part.begin >= part.end ||
        part.end > encoding.elements) {
      throw ArtifactError("Host value Binding has an incompatible representation or range");
    }
    const std::uint64_t length = checked_mul(part.end - part.begin, size, "value range");
    // filled never exceeds total, so this subtraction cannot wrap, whereas filled + length could.
    if (length > total - filled) throw ArtifactError("Host value coverage exceeds declared size");
    // For FP32, a part from 10 to 14 takes 16 bytes starting at byte 40 of the object.
    const std::uint64_t position = checked_mul(part.begin, size, "value offset");
    const std::span<std::byte> destination(values.bytes.data() + filled, length);
    const ObjectDemand& demand = demands_.at(part.object_index);
    // An object already held in memory is copied from there; otherwise just the part's range is
    // read from the file and counted.
    if (demand.host) {
      std::memcpy(destination.data(), demand.host_bytes.data() + position, length);
    } else {
      const std::uint64_t offset =
          checked_add(dir.object(part.object_index).offset(), position, "value file offset");
      reader_->read(offset, destination);
      host_read_bytes_ = checked_add(host_read_bytes_, length, "Host read bytes");
    }
    filled += length;
  }
  // Parts that are too long fail inside the loop, and parts that are too short in sum fail here.
  if (filled != total) throw ArtifactError("Host value coverage is incomplete");
  owning_value_bytes_ = checked_add(owning_value_bytes_, total, "owning value bytes");
  return values;
}

MaterializationPlan LoadSession::plan_placement() {
  MaterializationPlan plan;
  plan.reader = reader_;
  plan.object_count = demands_.size();
  plan.host_read_bytes = host_read_bytes_;
  plan.owning_value_bytes = owning_value_bytes_;
  // Walking the demands by index is what puts both placement lists in ascending object order.
  for (std::uint64_t object = 0; object < demands_.size(); ++object) {
    ObjectDemand& demand = demands_[object];
    if (demand.device) {
      // With a capacity of 100 and an alignment of 64, the object starts at 128; if it has 50
      // bytes, the capacity becomes 178. Gaps arise only in front of an object, and no padding
      // follows the last one.
      const std::uint64_t offset = align_up(plan.device_capacity, demand.device_alignment, "device offset");
      const std::uint64_t bytes = reader_->encoding(object).encoded_bytes;
      plan.device_placements.push_back({object, offset, bytes, demand.device_alignment});
      plan.device_capacity = checked_add(offset, bytes, "device capacity");
    }
    // Independent of the device test, so an object with both demands appears in both lists.
    if (demand.host) {
      plan.host_placements.push_back({object, std::move(demand.host_bytes)});
      demand.host_bytes = {};
      // Left set, the flag would make read_resource hand out the emptied buffer as the object's
      // bytes.
      demand.host = false;
    }
  }
  return plan;
}

// The regions keep the addresses of entries in objects, so that storage must outlive the view and
// must not be reallocated.
WeightView materialize_regions(const DeclaredBinding& binding, std::span<const ObjectBacking> objects) {
  if (binding.backing == BackingKind::OwningHostValues) {
    throw ArtifactError(binding.name + ": owning values do not have parent backing");
  }
  WeightView view;
  view.shape = binding.logical_shape;
  std::uint64_t coverage = 0;
  for (const Part& part : binding.parts) {
    const ResidentWeightObject* parent = nullptr;
    if (binding.backing == BackingKind::Device) {
      if (part.object_index >= objects.size() || !objects[part.object_index].device) {
        throw ArtifactError("object has no device weight backing");
      }
      parent = &*objects[part.object_index].device;
    } else {
      if (part.object_index >= objects.size() || !objects[part.object_index].host) {
        throw ArtifactError("object has no Host weight backing");
      }
      parent = &*objects[part.object_index].host;
    }
    // end is exclusive, so it may equal the element count, while an empty range is refused.
    if (part.begin >= part.end || part.end > parent->encoding.elements) {
      throw ArtifactError(binding.name + ": invalid materialized region");
    }
    view.regions.push_back({parent, part.begin, part.end});
    coverage = checked_add(coverage, part.end - part.begin, binding.name);
  }
  if (coverage != shape_elements(view.shape)) {
    throw ArtifactError(binding.name + ": materialized coverage differs from logical shape");
  }
  return view;
}

}  // namespace drelix::artifact
