/*
 * Checks jpeg_exif_orientation on JPEG byte strings assembled here, without any picture data.
 * exif() writes a TIFF header and one directory of entries, segment() wraps a payload in a marker
 * and a length, and jpeg() joins the segments between the start and end markers. Input that yields
 * no valid orientation must give 1, the normal upright position.
 */
#include <gtest/gtest.h>

#include "media/decoder_core.h"

namespace drelix::media::decode {
namespace {

using ExifBytes = std::vector<std::uint8_t>;

// The defaults describe a valid orientation entry: tag 0x0112, type 3 (SHORT), one value, upright.
// A case overrides only the fields it is about.
struct Entry {
  std::uint16_t tag = 0x0112;
  std::uint16_t type = 3;
  std::uint32_t count = 1;
  std::uint16_t value = 1;
};

void put16(ExifBytes& out, std::uint32_t v, bool little) {
  if (little) {
    out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  } else {
    out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
  }
}
// The halves change places as well as the bytes: 8 is written as 08 00 00 00 in little-endian
// order and 00 00 00 08 in big-endian order.
void put32(ExifBytes& out, std::uint32_t v, bool little) {
  put16(out, little ? v & 0xFFFF : v >> 16, little);
  put16(out, little ? v >> 16 : v & 0xFFFF, little);
}

ExifBytes segment(std::uint8_t marker, const ExifBytes& payload) {
  ExifBytes out{0xFF, marker};
  // The length counts its own two bytes but not the marker, and is big-endian whatever order the
  // EXIF data uses. Being 16 bits wide, it limits the payload to 65,533 bytes.
  put16(out, static_cast<std::uint32_t>(payload.size() + 2), false);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

ExifBytes exif(const std::vector<Entry>& entries, bool little) {
  ExifBytes p{'E', 'x', 'i', 'f', 0, 0};
  const std::uint8_t order = little ? 'I' : 'M';
  p.insert(p.end(), {order, order});
  put16(p, 42, little);
  // Offsets count from the byte-order mark, not from "Exif". The TIFF header takes 2 + 2 + 4 = 8
  // bytes, so the directory follows directly.
  put32(p, 8, little);
  put16(p, static_cast<std::uint32_t>(entries.size()), little);
  for (const Entry& e : entries) {
    put16(p, e.tag, little);
    put16(p, e.type, little);
    put32(p, e.count, little);
    put16(p, e.value, little);
    // A SHORT occupies the first half of the four-byte value field in either byte order; this
    // padding completes the 12-byte entry.
    put16(p, 0, little);
  }
  // The offset of the next directory; zero means there is none.
  put32(p, 0, little);
  return segment(0xE1, p);
}

ExifBytes jpeg(const std::vector<ExifBytes>& segments) {
  ExifBytes out{0xFF, 0xD8};
  for (const ExifBytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(JpegExifOrientation, Table) {
  const ExifBytes xmp = segment(0xE1, ExifBytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e'});
  const ExifBytes sos = segment(0xDA, ExifBytes{1, 2, 3});
  const ExifBytes app0 = segment(0xE0, ExifBytes{'J', 'F', 'I', 'F', 0});
  const Entry other{0x010F, 2, 4, 0};
  struct Case {
    const char* name;
    ExifBytes bytes;
    int expected;
  };
  // An orientation entry of the wrong type or count is passed over and the search goes on, so the
  // LONG row finds the 2 behind it. Values outside 1 to 8 give 1.
  const std::vector<Case> cases = {
      {"little-endian 6", jpeg({app0, exif({{.value = 6}}, true)}), 6},
      {"big-endian 6", jpeg({app0, exif({{.value = 6}}, false)}), 6},
      {"big-endian 8", jpeg({exif({{.value = 8}}, false)}), 8},
      {"after another entry", jpeg({exif({other, {.value = 3}}, true)}), 3},
      {"value 9", jpeg({exif({{.value = 9}}, true)}), 1},
      {"value 0", jpeg({exif({{.value = 0}}, true)}), 1},
      {"LONG entry skipped", jpeg({exif({{.type = 4, .value = 6}, {.value = 2}}, true)}), 2},
      {"count 2 skipped", jpeg({exif({{.count = 2, .value = 6}}, false)}), 1},
      {"XMP before EXIF", jpeg({xmp, exif({{.value = 5}}, true)}), 5},
      {"EXIF after start of scan", jpeg({sos, exif({{.value = 6}}, true)}), 1},
      {"no entries", jpeg({exif({}, true)}), 1},
      {"not a JPEG", ExifBytes{0x89, 'P', 'N', 'G'}, 1},
      {"too short", ExifBytes{0xFF, 0xD8, 0xFF}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpeg_exif_orientation(c.bytes), c.expected) << c.name;
  }
}

TEST(JpegExifOrientation, TruncationAndTheOneMebibyteWindow) {
  const ExifBytes good = jpeg({exif({{.value = 7}}, true)});
  // Every truncation reads safely and finds nothing (the last entry needs all
  // of its 12 bytes).
  for (std::size_t n = 0; n + 2 < good.size(); ++n) {
    const ExifBytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(jpeg_exif_orientation(cut), 1) << n;
  }
  // Padding segments push the EXIF block past the first MiB.
  std::vector<ExifBytes> segments(17, segment(0xE2, ExifBytes(65000, 0)));
  segments.push_back(exif({{.value = 6}}, true));
  const ExifBytes far = jpeg(segments);
  // A padding segment takes 65,000 + 4 bytes. Seventeen make 1,105,068, beyond the 1,048,576 of
  // the window; after one is erased, sixteen make 1,040,064 and the EXIF block fits again.
  ASSERT_GT(far.size(), 1u << 20);
  EXPECT_EQ(jpeg_exif_orientation(far), 1);
  segments.erase(segments.begin());
  EXPECT_EQ(jpeg_exif_orientation(jpeg(segments)), 6);
}

}  // namespace
}  // namespace drelix::media::decode
