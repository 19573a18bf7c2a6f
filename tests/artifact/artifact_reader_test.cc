#include "artifact/artifact_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "artifact/artifact_error.h"
#include "artifact/artifact_errors.h"
#include "artifact_writer/artifact_writer.h"
#include "support/temp_dir.h"

namespace drelix::artifact {
namespace {

using nlohmann::json;

std::vector<std::byte> counting(std::size_t n, int start = 0) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((start + i * 7) & 0xff);
  return out;
}

// A 3-file artifact: a BF16 [4, 300] tensor (2400 bytes), a resource and an
// FP32 [8] tensor, split every 1000 payload bytes.
tools::ArtifactWriter sample_writer() {
  tools::ArtifactWriter writer;
  writer.add_tensor("w", QType::BF16, WeightLayout::Direct, {4, 300}, counting(2400));
  writer.add_resource("r", "hello resource");
  writer.add_tensor("v", QType::FP32, WeightLayout::Direct, {8}, counting(32, 3));
  writer.set_component("text", {{"k", 1}}, {}, {{"tokenizer.json", "r"}});
  writer.bind_object("p", "w");
  return writer;
}

tools::WriteOptions split_options() {
  tools::WriteOptions options;
  options.part_payload_bytes = 1000;
  for (int i = 0; i < 16; ++i) options.entry_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return options;
}

// Writes a main file by hand: header with the given version byte, the
// directory text, padding and payload.
std::filesystem::path write_raw(const testing::TempDir& dir, const std::string& name, const std::string& text,
                                const std::vector<std::byte>& payload, char version = 3,
                                const std::string& entry_id = std::string(16, '\0')) {
  std::string file(32, '\0');
  std::memcpy(file.data(), "DRELIX", 6);
  std::memcpy(file.data() + 16, entry_id.data(), 16);
  file[7] = version;
  for (int i = 0; i < 8; ++i)
    file[8 + i] = static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
  file += text;
  file.resize((file.size() + 4095) / 4096 * 4096, '\0');
  file.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return dir.write(name, file);
}

TEST(ArtifactReader, ReadsObjectsAcrossContinuationParts) {
  testing::TempDir dir;
  const auto paths = sample_writer().write(dir.path() / "m.drelix", split_options());
  ASSERT_EQ(paths.size(), 3u);
  auto reader = open_artifact(paths[0]);
  const Directory& d = reader->directory();
  EXPECT_EQ(d.files[1].path, "m.drelix.part1");
  EXPECT_EQ(reader->entry_id()[0], std::byte{0xA0});
  EXPECT_EQ(reader->file_bytes(), reader->payload_start() + d.total_payload_bytes + 2 * 4096);

  EXPECT_EQ(reader->read_object(0), counting(2400));
  const auto resource = reader->read_object(1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(resource.data()), resource.size()), "hello resource");
  EXPECT_EQ(reader->read_object(2), counting(32, 3));
  EXPECT_EQ(reader->encoding(0).encoded_bytes, 2400u);
  EXPECT_EQ(&reader->encoding(0), &reader->encoding(0));  // computed once

  const auto spans = reader->segments(900, 200);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].file_index, 0u);
  EXPECT_EQ(spans[0].file_offset, reader->payload_start() + 900);
  EXPECT_EQ(spans[1].file_index, 1u);
  EXPECT_EQ(spans[1].file_offset, 4096u);
  EXPECT_EQ(spans[1].buffer_offset, 100u);
  EXPECT_TRUE(reader->segments(d.total_payload_bytes, 0).empty());
  EXPECT_EQ(message_of([&] { reader->segments(d.total_payload_bytes + 1, 0); }),
            "read range exceeds logical payload");
  EXPECT_EQ(message_of([&] { reader->read_bytes(d.total_payload_bytes - 1, 2); }),
            "read range exceeds logical payload");
  EXPECT_EQ(message_of([&] { reader->file(3); }), "invalid continuation index");
  EXPECT_EQ(message_of([&] { reader->encoding(1); }), "object does not reference a tensor");
}

// Exits 0 when writing a one-page header plus a small payload fails under a
// file-size limit of one page: the payload's bytes sit in the stream's buffer
// until the file is closed, and a failure there must not pass as success.
[[noreturn]] void write_past_file_size_limit(const std::filesystem::path& path) {
  tools::ArtifactWriter writer;
  writer.add_resource("r", "small payload");
  writer.set_component("text", json::object());
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
  try {
    writer.write(path, tools::WriteOptions{});
  } catch (const std::runtime_error&) {
    std::_Exit(0);
  }
  std::_Exit(1);
}

TEST(ArtifactWriter, AWriteThatFailsOnCloseIsAFailure) {
  const testing::TempDir dir;
  EXPECT_EXIT(write_past_file_size_limit(dir.path() / "m.drelix"), ::testing::ExitedWithCode(0), "");
}

TEST(ArtifactReader, MalformedMainFilesFailWhileOpening) {
  testing::TempDir dir;
  const std::string good = sample_writer().directory("m.drelix", {}).dump();
  const std::vector<std::byte> payload = counting(2848);  // w, padding, r, padding, v
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"20 bytes", [&] { return dir.write("short.drelix", std::string(20, 'D')); },
       ": read exceeds file length"},
      {"v2", [&] { return write_raw(dir, "v2.drelix", good, payload, 2); },
       ": Drelix v2 artifact is not supported. Upgrade to v3 with: python3 tools/upgrade_drelix_v2_to_v3 "
       "INPUT.drelix OUTPUT.drelix"},
      {"v4", [&] { return write_raw(dir, "v4.drelix", good, payload, 4); },
       ": expected Drelix v3 entry magic"},
      {"foreign", [&] { return dir.write("x.drelix", std::string(64, 'x')); },
       ": expected Drelix v3 entry magic"},
      {"zero directory", [&] { return write_raw(dir, "z.drelix", "", payload); },
       ": invalid directory length"},
      {"directory past end",
       [&] {
         auto path = write_raw(dir, "p.drelix", good, {});
         std::filesystem::resize_file(path, 32 + good.size() - 1);
         return path;
       },
       ": invalid directory length"},
      {"one byte long",
       [&] {
         auto p = payload;
         p.push_back(std::byte{0});
         return write_raw(dir, "long.drelix", good, p);
       },
       ": entry length differs from directory"},
      {"one byte short",
       [&] {
         return write_raw(dir, "shortp.drelix", good,
                          std::vector<std::byte>(payload.begin(), payload.end() - 1));
       },
       ": entry length differs from directory"},
  };
  for (const Case& c : cases) {
    const auto path = c.make();
    EXPECT_EQ(message_of([&] { open_artifact(path); }), path.string() + c.suffix) << c.name;
  }
  // A directory that is not valid fails with the directory's own message.
  json bad = json::parse(good);
  bad["extra"] = 1;
  const auto path = write_raw(dir, "bad.drelix", bad.dump(), payload);
  EXPECT_EQ(message_of([&] { open_artifact(path); }), "directory: unknown member extra");
  const auto dup = write_raw(dir, "dup.drelix", "{\"files\":1,\"files\":2}", payload);
  EXPECT_EQ(message_of([&] { open_artifact(dup); }), "artifact directory: duplicate JSON member files");
  EXPECT_NO_THROW(open_artifact(write_raw(dir, "ok.drelix", good, payload)));
}

TEST(ArtifactReader, PayloadStartsAtTheNextPageAfterTheDirectory) {
  testing::TempDir dir;
  const std::vector<std::byte> payload = counting(2848);
  for (auto [length, start] :
       std::vector<std::pair<std::size_t, std::uint64_t>>{{4064, 4096}, {4065, 8192}}) {
    json d = sample_writer().directory("m.drelix", {});
    d["metadata"] = {{"pad", ""}};
    const std::size_t base = d.dump().size();
    d["metadata"]["pad"] = std::string(length - base, 'x');
    ASSERT_EQ(d.dump().size(), length);
    auto reader = open_artifact(write_raw(dir, "m" + std::to_string(length) + ".drelix", d.dump(), payload));
    EXPECT_EQ(reader->payload_start(), start);
  }
}

TEST(ArtifactReader, OversizedDirectoryIsRefusedBeforeAllocation) {
  testing::TempDir dir;
  const std::uint64_t n = (64ull << 20) + 1;
  std::string header(32, '\0');
  std::memcpy(header.data(), "DRELIX\0\x03", 8);
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<char>(n >> (8 * i));
  const auto path = dir.write("huge.drelix", header);
  std::filesystem::resize_file(path, 32 + n + 4096);  // sparse
  EXPECT_EQ(message_of([&] { open_artifact(path); }), path.string() + ": directory exceeds 64 MiB");
}

TEST(ArtifactReader, ContinuationPartsAreCheckedOnFirstUse) {
  testing::TempDir dir;
  const auto paths = sample_writer().write(dir.path() / "m.drelix", split_options());
  const std::string part2 = "m.drelix.part2";
  const auto read_all = [&] {
    auto reader = open_artifact(paths[0]);
    reader->read_bytes(0, reader->directory().total_payload_bytes);
  };
  const auto copy_of = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string part1_bytes = copy_of(paths[1]);
  const std::string part2_bytes = copy_of(paths[2]);

  std::filesystem::remove(paths[2]);
  auto reader = open_artifact(paths[0]);  // opens without touching parts
  EXPECT_NO_THROW(reader->read_bytes(0, 2000));
  EXPECT_EQ(message_of([&] { reader->read_bytes(0, reader->directory().total_payload_bytes); }),
            paths[2].string() + ": open: errno 2");
  EXPECT_EQ(message_of([&] { reader->file(2); }), paths[2].string() + ": open: errno 2");  // fails again

  dir.write(part2, part1_bytes);  // part 1's header in part 2's place
  EXPECT_EQ(message_of(read_all), part2 + ": continuation header does not belong to this entry");
  std::string foreign = part2_bytes;
  foreign[20] ^= 1;  // another entry id
  dir.write(part2, foreign);
  EXPECT_EQ(message_of(read_all), part2 + ": continuation header does not belong to this entry");
  dir.write(part2, part2_bytes + "x");
  EXPECT_EQ(message_of(read_all), part2 + ": continuation length differs from directory");

  std::filesystem::remove(paths[2]);
  dir.write("elsewhere", part2_bytes);
  std::filesystem::create_symlink(dir.path() / "elsewhere", paths[2]);
  EXPECT_EQ(message_of(read_all), paths[2].string() + ": open: errno 40");
  std::filesystem::remove(paths[2]);
  dir.write(part2, part2_bytes);
  EXPECT_NO_THROW(read_all());
}

TEST(ArtifactReader, PartsAreCheckedBeforeAReadAllocates) {
  testing::TempDir dir;
  const auto paths = sample_writer().write(dir.path() / "m.drelix", split_options());
  // Rewrite the main file with a directory that claims a huge last part.
  json d = sample_writer().directory("m.drelix", split_options());
  const std::uint64_t huge = 1ull << 50;
  d["files"][2]["payload_bytes"] = huge;
  d["objects"].push_back({{"id", "big"},
                          {"kind", "resource"},
                          {"encoding", "raw_bytes_v1"},
                          {"offset", 4096},
                          {"bytes", huge - 4096}});
  std::string first(1000, '\0');
  std::ifstream(paths[0], std::ios::binary)
      .seekg(static_cast<std::streamoff>(open_artifact(paths[0])->payload_start()))
      .read(first.data(), 1000);
  std::string entry_id(16, '\0');
  for (int i = 0; i < 16; ++i) entry_id[i] = static_cast<char>(0xA0 + i);
  const auto main = write_raw(dir, "m.drelix", d.dump(),
                              std::vector<std::byte>(reinterpret_cast<const std::byte*>(first.data()),
                                                     reinterpret_cast<const std::byte*>(first.data()) + 1000),
                              3, entry_id);
  auto reader = open_artifact(main);
  EXPECT_EQ(message_of([&] { reader->read_bytes(4096, huge - 4096); }),
            "m.drelix.part2: continuation length differs from directory");
}

TEST(ArtifactReader, TensorAndResourceChecksOnFirstUse) {
  testing::TempDir dir;
  json d = sample_writer().directory("m.drelix", {});
  d["objects"][0]["layout"] = "tiled";
  d["objects"][0]["format"] = "q3";
  d["objects"][1]["encoding"] = "gzip";
  d["objects"][2]["offset"] = 2660;  // not a multiple of 256
  d["objects"][2]["bytes"] = 28;
  const auto path = write_raw(dir, "m.drelix", d.dump(), counting(2848));
  auto reader = open_artifact(path);
  EXPECT_EQ(message_of([&] { reader->encoding(0); }), "w: unknown tensor layout: tiled");
  EXPECT_EQ(message_of([&] { reader->encoding(0); }), "w: unknown tensor layout: tiled");
  EXPECT_EQ(message_of([&] { reader->read_object(1); }), "r: unsupported resource encoding");
  EXPECT_EQ(message_of([&] { reader->validate_object(2); }),
            "v: encoded size or object alignment differs from layout");
  EXPECT_EQ(message_of([&] { reader->validate_object(3); }), "invalid object handle");

  json g = sample_writer().directory("m.drelix", {});
  g["objects"][0]["format"] = "q3";
  g["objects"][2]["layout"] = "row_split_k128_v1";
  auto reader2 = open_artifact(write_raw(dir, "g.drelix", g.dump(), counting(2848)));
  EXPECT_EQ(message_of([&] { reader2->encoding(0); }), "w: unknown tensor format: q3");
  EXPECT_EQ(message_of([&] { reader2->encoding(2); }), "v: quantized weight must be a matrix");
}

TEST(ArtifactReader, OversizedResourceIsRefused) {
  testing::TempDir dir;
  const std::uint64_t bytes = (256ull << 20) + 1;
  json d = {{"files", {{{"path", nullptr}, {"payload_bytes", bytes}}}},
            {"objects",
             {{{"id", "big"},
               {"kind", "resource"},
               {"encoding", "raw_bytes_v1"},
               {"offset", 0},
               {"bytes", bytes}}}},
            {"components", {{"text", {{"config", json::object()}}}}},
            {"bindings", json::object()},
            {"uses", json::array()}};
  const auto path = write_raw(dir, "big.drelix", d.dump(), {});
  std::filesystem::resize_file(path, 4096 + bytes);  // sparse payload
  auto reader = open_artifact(path);
  EXPECT_EQ(message_of([&] { reader->read_object(0); }), "big: resource exceeds 256 MiB");
}

}  // namespace
}  // namespace drelix::artifact
