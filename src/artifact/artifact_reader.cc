#include "artifact/artifact_reader.h"

#include <algorithm>
#include <cstring>

#include "artifact/artifact_error.h"
#include "artifact/format_names.h"
#include "artifact/json_checks.h"

namespace drelix::artifact {

namespace {

constexpr char kEntryMagic[8] = {'D', 'R', 'E', 'L', 'I', 'X', '\0', '\x03'};
constexpr char kPartMagic[8] = {'D', 'R', 'L', 'P', 'R', 'T', '\0', '\x03'};

std::uint64_t load_le64(const std::byte* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(p[i]);
  return value;
}

}  // namespace

std::unique_ptr<ArtifactReader> open_artifact(const std::filesystem::path& path) {
  std::unique_ptr<ArtifactReader> reader(new ArtifactReader());
  reader->path_ = path;
  auto main = std::make_unique<ArtifactFile>(path);
  const std::string text = path.string();

  std::array<std::byte, kEntryHeaderBytes> header{};
  std::span<std::byte> header_span(header);
  main->read_at(0, header_span);
  if (std::memcmp(header.data(), kEntryMagic, 8) != 0) {
    if (std::memcmp(header.data(), kEntryMagic, 7) == 0 && header[7] == std::byte{2}) {
      throw ArtifactError(text +
                          ": Drelix v2 artifact is not supported. Upgrade to v3 with: python3 "
                          "tools/upgrade_drelix_v2_to_v3 INPUT.drelix OUTPUT.drelix");
    }
    throw ArtifactError(text + ": expected Drelix v3 entry magic");
  }
  const std::uint64_t n = load_le64(header.data() + 8);
  if (n == 0 || n > main->size() - kEntryHeaderBytes)
    throw ArtifactError(text + ": invalid directory length");
  if (n > kMaxDirectoryBytes) throw ArtifactError(text + ": directory exceeds 64 MiB");
  std::memcpy(reader->entry_id_.data(), header.data() + 16, 16);

  std::string directory_text(n, '\0');
  std::span<std::byte> directory_span(reinterpret_cast<std::byte*>(directory_text.data()), n);
  main->read_at(kEntryHeaderBytes, directory_span);
  reader->directory_ =
      parse_directory(parse_json(directory_text, "artifact directory"), path.filename().string());
  const Directory& directory = reader->directory_;

  const std::uint64_t metadata_end = checked_add(kEntryHeaderBytes, n, "metadata end");
  reader->payload_start_ = align_up(metadata_end, kPayloadAlignment, "entry payload start");
  if (checked_add(reader->payload_start_, directory.files[0].payload_bytes, "entry length") != main->size()) {
    throw ArtifactError(text + ": entry length differs from directory");
  }
  std::uint64_t file_bytes = checked_add(reader->payload_start_, directory.total_payload_bytes, "file bytes");
  const std::uint64_t headers =
      checked_mul(directory.files.size() - 1, kPartHeaderBytes, "continuation headers");
  reader->file_bytes_ = checked_add(file_bytes, headers, "file bytes");

  reader->files_.resize(directory.files.size());
  reader->files_[0] = std::move(main);
  reader->encodings_.resize(directory.objects.size());
  return reader;
}

ArtifactFile& ArtifactReader::file(std::uint64_t index) {
  if (index >= files_.size()) throw ArtifactError("invalid continuation index");
  if (files_[index]) return *files_[index];
  const FileEntry& entry = directory_.files[index];
  // Names were restricted to plain sibling names by the directory; a symbolic
  // link in their place is refused so that a part cannot lead elsewhere.
  auto part = std::make_unique<ArtifactFile>(path_.parent_path() / entry.path, /*refuse_final_link=*/true);
  std::array<std::byte, kEntryHeaderBytes> header{};
  std::span<std::byte> header_span(header);
  part->read_at(0, header_span);
  if (std::memcmp(header.data(), kPartMagic, 8) != 0 || load_le64(header.data() + 8) != index ||
      std::memcmp(header.data() + 16, entry_id_.data(), 16) != 0) {
    throw ArtifactError(entry.path + ": continuation header does not belong to this entry");
  }
  if (checked_add(kPartHeaderBytes, entry.payload_bytes, "part length") != part->size()) {
    throw ArtifactError(entry.path + ": continuation length differs from directory");
  }
  files_[index] = std::move(part);
  return *files_[index];
}

std::vector<PayloadSegment> ArtifactReader::segments(std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t total = directory_.total_payload_bytes;
  if (offset > total || total - offset < length) throw ArtifactError("read range exceeds logical payload");
  std::vector<PayloadSegment> out;
  if (length == 0) return out;
  const auto& files = directory_.files;
  auto next = std::upper_bound(files.begin(), files.end(), offset,
                               [](std::uint64_t x, const FileEntry& f) { return x < f.payload_offset; });
  std::size_t i = static_cast<std::size_t>(next - files.begin()) - 1;
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t within = offset + done - files[i].payload_offset;
    const std::uint64_t piece = std::min(files[i].payload_bytes - within, length - done);
    const std::uint64_t base = i == 0 ? payload_start_ : kPartHeaderBytes;
    out.push_back(PayloadSegment{i, checked_add(base, within, "file offset"), done, piece});
    done += piece;
    ++i;
  }
  return out;
}

void ArtifactReader::read(std::uint64_t offset, std::span<std::byte> destination) {
  for (const PayloadSegment& s : segments(offset, destination.size())) {
    std::span<std::byte> piece = destination.subspan(s.buffer_offset, s.length);
    file(s.file_index).read_at(s.file_offset, piece);
  }
}

std::vector<std::byte> ArtifactReader::read_bytes(std::uint64_t offset, std::uint64_t length) {
  const auto pieces = segments(offset, length);  // range check before allocating
  // Every file the range touches is opened (and its size checked against the
  // directory) first, so a directory cannot make us allocate bytes that no
  // file holds.
  for (const PayloadSegment& s : pieces) file(s.file_index);
  std::vector<std::byte> out(length);
  for (const PayloadSegment& s : pieces) {
    std::span<std::byte> piece = std::span<std::byte>(out).subspan(s.buffer_offset, s.length);
    file(s.file_index).read_at(s.file_offset, piece);
  }
  return out;
}

std::uint64_t ArtifactReader::read_direct(std::uint64_t file_index, std::uint64_t file_offset,
                                          std::span<std::byte> destination) {
  return file(file_index).read_direct(file_offset, destination);
}

std::future<std::uint64_t> ArtifactReader::start_direct(std::uint64_t file_index, std::uint64_t file_offset,
                                                        std::span<std::byte> destination) {
  return file(file_index).start_direct(file_offset, destination);
}

const WeightEncoding& ArtifactReader::encoding(std::uint64_t handle) {
  const ArtifactObject& object = directory_.tensor(handle);
  if (encodings_[handle]) return *encodings_[handle];
  const auto& tensor = std::get<ArtifactTensor>(object.item);
  try {
    const WeightLayout layout = parse_weight_layout(tensor.layout);
    const QType qtype = parse_qtype(tensor.format);
    WeightEncoding encoding(qtype, layout, tensor.shape);
    if (tensor.bytes != encoding.encoded_bytes || tensor.offset % encoding.alignment != 0) {
      throw ArtifactError("encoded size or object alignment differs from layout");
    }
    encodings_[handle] = std::move(encoding);
  } catch (const ArtifactError& error) {
    throw ArtifactError(object.id + ": " + error.what());
  } catch (const std::invalid_argument& error) {
    throw ArtifactError(object.id + ": " + error.what());
  } catch (const std::overflow_error& error) {
    throw ArtifactError(object.id + ": " + error.what());
  }
  return *encodings_[handle];
}

void ArtifactReader::validate_object(std::uint64_t handle) {
  const ArtifactObject& object = directory_.object(handle);
  if (object.is_tensor()) {
    encoding(handle);
    return;
  }
  const auto& resource = std::get<ArtifactResource>(object.item);
  if (resource.encoding != "raw_bytes_v1") throw ArtifactError(object.id + ": unsupported resource encoding");
  if (resource.bytes > kMaxResourceBytes) throw ArtifactError(object.id + ": resource exceeds 256 MiB");
}

std::vector<std::byte> ArtifactReader::read_object(std::uint64_t handle) {
  validate_object(handle);
  const ArtifactObject& object = directory_.objects[handle];
  return read_bytes(object.offset(), object.bytes());
}

}  // namespace drelix::artifact
