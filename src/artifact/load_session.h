// The load session: bookkeeping between the artifact reader and the weight
// upload while a model load is planned. Parameter declarations resolve
// logical parameters against the directory's bindings through it, read host
// bytes of objects and embedded resources, look up Uses and copy small owning
// values; meanwhile it records which objects must become device-resident (and
// how aligned) and which must keep their bytes in host memory. plan_placement
// turns those demands into the MaterializationPlan the upload executes, and
// materialize_regions builds a declared parameter's WeightView afterwards.
//
// A local of the load planning on the engine's constructing thread; not
// synchronised, not copied, not reused after a failure. Every failure is an
// ArtifactError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifact/artifact_reader.h"
#include "artifact/directory.h"
#include "core/weight_encoding.h"
#include "core/weight_view.h"

namespace drelix::artifact {

// Where a declared parameter's data lives.
enum class BackingKind : std::int32_t { Device = 0, Host = 1, OwningHostValues = 2 };

struct ObjectDemand {
  bool device = false;
  bool host = false;
  std::uint64_t device_alignment = kWeightAlignment;
  std::vector<std::byte> host_bytes;  // the whole object once read
};

struct DeclaredBinding {
  std::string name;
  std::vector<std::uint64_t> logical_shape;
  bool whole_object = false;
  std::vector<Part> parts;
  std::uint64_t logical_elements = 0;
  BackingKind backing = BackingKind::Device;
};

// Values copied out of the artifact into the declaration itself.
struct HostValues {
  QType qtype = QType::FP32;  // BF16, FP32 or INT32
  std::uint64_t count = 0;
  std::vector<std::byte> bytes;  // little-endian elements in logical order

  // "semantic table requires INT32 values".
  std::vector<std::int32_t> as_int32() const;
  // "auxiliary requires one represented FP32 value".
  float as_fp32_scalar() const;
};

struct DevicePlacement {
  std::uint64_t object = 0;
  std::uint64_t offset = 0;  // from the arena base
  std::uint64_t bytes = 0;   // the encoding's encoded_bytes
  std::uint64_t alignment = kWeightAlignment;
};

struct HostPlacement {
  std::uint64_t object = 0;
  std::vector<std::byte> bytes;  // moved out of the session
};

struct MaterializationPlan {
  ArtifactReader* reader = nullptr;
  std::uint64_t object_count = 0;
  std::uint64_t device_capacity = 0;
  std::uint64_t host_read_bytes = 0;
  std::uint64_t owning_value_bytes = 0;
  std::vector<DevicePlacement> device_placements;  // ascending object order
  std::vector<HostPlacement> host_placements;      // ascending object order
};

// Where one artifact object lives after the upload. Weight views point at the
// ResidentWeightObjects, so a vector of these is only ever moved as a whole.
struct ObjectBacking {
  std::optional<ResidentWeightObject> device;
  std::optional<ResidentWeightObject> host;
  std::vector<std::byte> retained_bytes;  // the whole object for a host placement
};

class LoadSession {
 public:
  explicit LoadSession(ArtifactReader& reader);
  LoadSession(const LoadSession&) = delete;
  LoadSession& operator=(const LoadSession&) = delete;

  ArtifactReader& reader() const noexcept { return *reader_; }
  const Directory& directory() const noexcept { return reader_->directory(); }

  // Resolves `name` against the directory's bindings and records the demands
  // of `backing`; value_type, when given, is required of every bound tensor.
  DeclaredBinding declare_parameter(const std::string& name, std::vector<std::uint64_t> logical_shape,
                                    BackingKind backing, std::optional<QType> value_type);
  // The whole bytes of a tensor or resource, read at most once. The span stays
  // valid for the life of the loaded model: the buffer is only ever moved.
  std::span<const std::byte> read_resource(std::uint64_t object);
  // The resource a component names for a role; its bytes are read.
  std::uint64_t component_resource(const std::string& component, const std::string& role);
  const Use& use(const std::string& parameter, const std::string& input) const;
  HostValues owning_host_values(const Binding& binding, std::optional<QType> value_type);

  // Called once, after the last declaration; empties the held host bytes.
  MaterializationPlan plan_placement();

  const std::vector<ObjectDemand>& demands() const noexcept { return demands_; }
  std::uint64_t host_read_bytes() const noexcept { return host_read_bytes_; }
  std::uint64_t owning_value_bytes() const noexcept { return owning_value_bytes_; }

 private:
  ArtifactReader* reader_;
  std::vector<ObjectDemand> demands_;
  std::uint64_t host_read_bytes_ = 0;
  std::uint64_t owning_value_bytes_ = 0;
};

// The view of a declared device or host parameter over the uploaded objects
// (indexed by object handle).
WeightView materialize_regions(const DeclaredBinding& binding, std::span<const ObjectBacking> objects);

}  // namespace drelix::artifact
