// Media fixtures made at test time with the system's ffmpeg, ffprobe and
// exiftool, in a temporary directory that is removed afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drelix::media::testing {

using Bytes = std::vector<std::uint8_t>;

// Runs a shell command; fails the test (throws) on a non-zero exit.
void run(const std::string& command);
// Runs a shell command and returns its standard output.
Bytes run_output(const std::string& command);

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);

// The frame `index` of the file as the ffmpeg command line converts it to
// packed RGB with point sampling, after the extra filters (may be empty).
Bytes ffmpeg_rgb(const std::filesystem::path& path, int index = 0, const std::string& filters = "");

// Frames the ffprobe counting pass reads from the first video stream.
int ffprobe_frame_count(const std::filesystem::path& path);

class FixtureDir {
 public:
  FixtureDir();
  ~FixtureDir();
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string quote(const std::filesystem::path& path);

// Runs the fixture commands, in order, writing into the directory they name
// as {dir}, and leaves their outputs in `dir`. The outputs are made once and
// kept in the test-model cache ($DRELIX_TEST_MODEL_CACHE, default
// ~/.cache/drelix-test-models), keyed by the commands and by the ffmpeg build
// that runs them (the ffmpeg file's path, size and modification time): every
// test process of a suite runs its set-up, and later ones only copy the files.
void make_fixtures(const FixtureDir& dir, const std::vector<std::string>& commands);

}  // namespace drelix::media::testing
