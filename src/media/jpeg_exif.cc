// The EXIF orientation tag of a JPEG, read from its first APP1 "Exif" segment
// before the start of scan. Any malformed or truncated structure yields 1.
#include <algorithm>

#include "media/decoder_core.h"

namespace drelix::media::decode {
namespace {

// The scan covers at most the first 1,048,576 bytes; a segment that runs past them ends the search
// with 1.
constexpr std::uint64_t kWindow = 1 << 20;

class TiffReader {
 public:
  TiffReader(const std::uint8_t* data, std::uint64_t size, bool little_endian)
      : data_(data), size_(size), little_(little_endian) {}

  // The caller makes sure the bytes lie inside the window.
  std::uint32_t u16(std::uint64_t at) const {
    return little_ ? data_[at] | (data_[at + 1] << 8) : (data_[at] << 8) | data_[at + 1];
  }
  std::uint32_t u32(std::uint64_t at) const {
    return little_ ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  }
  // Subtracting instead of adding keeps a huge offset from wrapping: with size_ 100, at 90 and
  // length 12, the test is 12 <= 10 and fails.
  bool inside(std::uint64_t at, std::uint64_t length) const { return at <= size_ && length <= size_ - at; }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
  bool little_;
};

// t is where the TIFF header starts within data; offsets stored in the TIFF structure count from
// there.
int orientation_in_tiff(const std::uint8_t* data, std::uint64_t size, std::uint64_t t) {
  if (!(t + 4 <= size)) return 1;
  const bool little = data[t] == 'I' && data[t + 1] == 'I';
  const bool big = data[t] == 'M' && data[t + 1] == 'M';
  if (!little && !big) return 1;
  const TiffReader tiff(data, size, little);
  if (tiff.u16(t + 2) != 42) return 1;
  // If the window ends inside the offset field, 0 points the directory back at the header. The
  // first entry would then need bytes up to t + 14, which are not there, so the result is still 1.
  const std::uint64_t offset = tiff.inside(t + 4, 4) ? tiff.u32(t + 4) : 0;
  const std::uint64_t directory = t + offset;
  if (!tiff.inside(directory, 2)) return 1;
  const std::uint32_t count = tiff.u16(directory);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A two-byte count precedes the 12-byte entries, so entry 2 starts at directory + 26.
    const std::uint64_t entry = directory + 2 + 12 * static_cast<std::uint64_t>(i);
    if (!tiff.inside(entry, 12)) return 1;
    // Wants the orientation tag as a single 16-bit value. Other entries are skipped, but the first
    // match settles the result even when its value is out of range.
    if (tiff.u16(entry) != 0x0112 || tiff.u16(entry + 2) != 3 || tiff.u32(entry + 4) != 1) continue;
    const std::uint32_t value = tiff.u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

}  // namespace

int jpeg_exif_orientation(Bytes bytes) {
  const std::uint64_t size = std::min<std::uint64_t>(bytes.size(), kWindow);
  const std::uint8_t* data = bytes.data();
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 1;
  std::uint64_t p = 2;
  while (size - p >= 4) {
    if (data[p] != 0xFF) return 1;
    const std::uint8_t marker = data[p + 1];
    if (marker == 0xDA || marker == 0xD9) return 1;
    const std::uint64_t length = (static_cast<std::uint64_t>(data[p + 2]) << 8) | data[p + 3];
    // The length counts its own two bytes, so less than 2 is malformed. This check also keeps p
    // from passing size, which the subtraction in the loop condition relies on. From p = 2, a
    // length of 16 leads to the next marker at 20.
    if (length < 2 || p + 2 + length > size) return 1;
    // 16 is the smallest useful length: 2 bytes of length, 6 of Exif signature and 8 of TIFF
    // header, which begins at p + 10.
    if (marker == 0xE1 && length >= 16 && data[p + 4] == 'E' && data[p + 5] == 'x' &&
        data[p + 6] == 'i' && data[p + 7] == 'f' && data[p + 8] == 0 && data[p + 9] == 0) {
      return orientation_in_tiff(data, size, p + 10);
    }
    p += 2 + length;
  }
  return 1;
}

}  // namespace drelix::media::decode
