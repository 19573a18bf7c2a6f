#include "media_fixtures.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace drelix::media::testing {

std::string quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

Bytes run_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  Bytes out;
  std::array<std::uint8_t, 65536> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (::pclose(pipe.release()) != 0) throw std::runtime_error("fixture command failed: " + command);
  return out;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ffmpeg_rgb(const std::filesystem::path& path, int index, const std::string& filters) {
  std::string chain = "select=eq(n\\," + std::to_string(index) + ")";
  if (!filters.empty()) chain += ",format=rgb24," + filters;
  return run_output("ffmpeg -v error -i " + quote(path) + " -vf '" + chain +
                    "' -vsync passthrough -frames:v 1 -sws_flags neighbor -pix_fmt rgb24 -f rawvideo -");
}

int ffprobe_frame_count(const std::filesystem::path& path) {
  const Bytes out = run_output(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
      quote(path));
  return std::stoi(std::string(out.begin(), out.end()));
}

FixtureDir::FixtureDir() {
  static std::atomic<int> serial{0};
  path_ = std::filesystem::temp_directory_path() /
          ("drelix_media_fixtures_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

FixtureDir::~FixtureDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace drelix::media::testing
