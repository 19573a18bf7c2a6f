#include "artifact/artifact_file.h"

#include <algorithm>
#include <string>

#include "artifact/artifact_error.h"

namespace drelix::artifact {

ArtifactFile::ArtifactFile(std::filesystem::path path, bool refuse_final_link)
    : path_(std::move(path)), refuse_final_link_(refuse_final_link) {
  const auto link = refuse_final_link_ ? platform::FinalLink::kRefuse : platform::FinalLink::kFollow;
  if (int error = handle_.open(path_, platform::OpenMode::kBuffered, link)) fail("open", error);
  if (int error = handle_.size(size_)) fail("fstat", error);  // handle_ closes itself
}

void ArtifactFile::fail(const char* operation, int error) const {
  throw ArtifactError(path_.string() + ": " + operation + ": errno " +
                      std::to_string(static_cast<unsigned>(error)));
}

void ArtifactFile::fail(const char* what) const { throw ArtifactError(path_.string() + ": " + what); }

void ArtifactFile::read_at(std::uint64_t offset, std::span<std::byte>& destination) {
  if (offset > size_ || size_ - offset < destination.size()) fail("read exceeds file length");
  while (!destination.empty()) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(destination.size(), kBufferedChunk));
    std::size_t n = 0;
    if (int error = handle_.read_at(offset, destination.data(), chunk, n)) fail("read", error);
    if (n == 0) fail("unexpected EOF");
    destination = destination.subspan(n);
    offset += n;
  }
}

std::uint64_t ArtifactFile::read_direct(std::uint64_t offset, std::span<std::byte> destination) {
  const auto address = reinterpret_cast<std::uintptr_t>(destination.data());
  if (offset % kDirectAlignment != 0 || destination.size() % kDirectAlignment != 0 ||
      address % kDirectAlignment != 0) {
    fail("unaligned direct read");
  }
  if (destination.empty()) return 0;
  if (!direct_handle_.is_open()) {
    const auto link = refuse_final_link_ ? platform::FinalLink::kRefuse : platform::FinalLink::kFollow;
    if (int error = direct_handle_.open(path_, platform::OpenMode::kDirect, link)) fail("open direct", error);
  }
  std::uint64_t done = 0;
  while (done < destination.size()) {
    const auto chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(destination.size() - done, kDirectChunk));
    std::size_t n = 0;
    if (int error = direct_handle_.read_at(offset + done, destination.data() + done, chunk, n)) {
      fail("direct read", error);
    }
    done += n;
    // A short read that ends on an aligned boundary may be a partial transfer
    // rather than the end of the file; the next read tells them apart.
    if (n == 0 || (n != chunk && n % kDirectAlignment != 0)) break;
  }
  return done;
}

std::future<std::uint64_t> ArtifactFile::start_direct(std::uint64_t offset, std::span<std::byte> destination) {
  return std::async(std::launch::async, [this, offset, destination] { return read_direct(offset, destination); });
}

}  // namespace drelix::artifact
