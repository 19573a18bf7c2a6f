/*
 * Brings a web UI directory up to date by building a complete copy beside it and renaming that
 * copy into place. install_webui clears leftovers of earlier runs, compares the bucket's version
 * with the marker in the directory, and returns early when they agree. Otherwise it downloads the
 * listed files into a staging directory, writes the marker last and swaps the directories. Until
 * the swap the installed copy is untouched, so a failed listing or download leaves it usable. The
 * path and text helpers keep file names in UTF-8 throughout.
 */
#include "serve/webui/webui_installer.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "product/log_format.h"

namespace drelix::serve {
namespace {

namespace fs = std::filesystem;

std::string process_id() { return std::to_string(static_cast<long long>(::getpid())); }

// The directory itself, without a trailing separator, so that its parent is
// the directory that holds it.
fs::path normalised(const std::string& dir) {
  fs::path path = from_utf8(dir).lexically_normal();
  // Normalising "a/webui/" keeps the final slash, and its parent_path would then be "a/webui"
  // itself. Dropping the slash makes the parent "a", so staging lands beside the target and not
  // inside it.
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  return path;
}

// Where the staging and previous-copy directories live.
fs::path parent_of(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  // A bare name such as "webui" has no parent part; "." stands for the current directory, since an
  // empty path cannot be listed or opened.
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::string to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Going through u8string tells fs::path that the bytes are UTF-8; a plain std::string would be
// read in the platform's native narrow encoding.
fs::path from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void log_info(const std::shared_ptr<spdlog::logger>& logger, const std::string& text) {
  if (logger) logger->info(text);
}

std::string format_mib(std::uint64_t bytes) {
  constexpr std::uint64_t kMiBytes = 1048576;
  if (bytes >= 10 * kMiBytes) return std::to_string(bytes / kMiBytes);
  // Below 10 MiB the multiplication cannot overflow. One byte less than 10 MiB gives 99 tenths and
  // prints as "9.9", because the division truncates.
  const std::uint64_t tenths = bytes * 10 / kMiBytes;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string webui_dir(const ServeOptions& options) {
  if (!options.webui_dir.empty()) return options.webui_dir;
  fs::path base = from_utf8(options.artifact_path).parent_path();
  // An artifact path without a directory part, such as "model.bin", yields "./webui", which
  // normalises to "webui".
  if (base.empty()) base = ".";
  return to_utf8((base / "webui").lexically_normal());
}

bool webui_is_current(const fs::path& dir, const std::string& version) {
  std::error_code error;
  if (!fs::is_directory(dir, error)) return false;
  // The comparison is exact, byte for byte. A missing marker reads as empty text and cannot match,
  // because fetch_webui_version never returns an empty version.
  if (read_text_file(dir / kWebuiVersionMarker) != version) return false;
  // A matching marker is not enough: a missing or empty index.html also forces a new download.
  const std::uintmax_t size = fs::file_size(dir / "index.html", error);
  return !error && size > 0;
}

std::vector<fs::path> find_stale_webui_staging(const fs::path& dir) {
  static const std::string prefix = ".drelix-webui.";
  static const std::string suffix = ".tmp";
  std::vector<fs::path> stale;
  const fs::path parent = parent_of(normalised(to_utf8(dir)));
  std::error_code error;
  if (!fs::is_directory(parent, error)) return stale;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent)) {
    const std::string name = to_utf8(entry.path().filename());
    // Something must stand between prefix and suffix, so the name needs more than 14 + 4
    // characters. ".drelix-webui.4321.tmp" matches; ".drelix-webui.old.4321", a previous copy,
    // lacks the suffix and is left alone.
    if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      stale.push_back(entry.path());
    }
  }
  return stale;
}

std::string install_webui(const std::string& dir_text, const std::shared_ptr<spdlog::logger>& logger,
                          const WebuiTransport& transport) {
  const fs::path dir = normalised(dir_text);
  std::error_code ignored;
  for (const fs::path& stale : find_stale_webui_staging(dir)) {
    // remove_all never follows a symbolic link: a link is removed, not its target.
    fs::remove_all(stale, ignored);
    log_info(logger, "removed stale webui staging directory " + to_utf8(stale));
  }

  const std::string version = fetch_webui_version(transport);
  // The version text comes from the bucket: never let it steer the console.
  const std::string shown_version = product::sanitize_for_log(version);
  if (webui_is_current(dir, version)) {
    log_info(logger, "webui up to date (version " + shown_version + ") at " + dir_text);
    return dir_text;
  }
  log_info(logger, "downloading latest webui (version " + shown_version + ") from ggml-org/llama-ui...");
  const std::vector<WebuiFile> files = list_webui_files(transport);

  const fs::path parent = parent_of(dir);
  // Staging shares the target's parent so that the renames below normally stay within one file
  // system, where they need no copying. If a later step throws, this directory stays behind, and
  // its name lets find_stale_webui_staging remove it on the next run.
  const fs::path staging = parent / (".drelix-webui." + process_id() + ".tmp");
  const fs::path previous = parent / (".drelix-webui.old." + process_id());
  fs::remove_all(staging, ignored);
  std::error_code error;
  fs::create_directories(staging, error);
  if (error)
    throw std::runtime_error("cannot create staging directory " + to_utf8(staging) + ": " + error.message());

  std::uint64_t listed_total = 0;
  std::uint64_t stored_total = 0;
  for (const WebuiFile& file : files) {
    stored_total += download_webui_file(file.path, staging / from_utf8(file.path), file.size, transport);
    listed_total += file.size;
    // Files listed without a size escaped the listing's total, so the bytes received are counted
    // too. The check follows each file, so at most one response goes beyond the bound before the
    // error.
    if (stored_total > kMaxWebuiBundleBytes) {
      throw std::runtime_error("webui bundle exceeds the size limit at " + file.path);
    }
  }

  const std::string stored_version = fetch_webui_version(transport);
  {
    // Written after every file has been stored, so an interrupted download leaves no marker that
    // webui_is_current could accept.
    std::ofstream marker(staging / kWebuiVersionMarker, std::ios::binary | std::ios::trunc);
    marker.write(stored_version.data(), static_cast<std::streamsize>(stored_version.size()));
    marker.flush();
    if (!marker) throw std::runtime_error("write failed for " + to_utf8(staging / kWebuiVersionMarker));
  }

  fs::remove_all(previous, ignored);
  // A directory cannot be renamed over a non-empty one, so the old copy has to move away first.
  // symlink_status looks at the entry itself: a symbolic link is not moved aside, and on a first
  // install there is nothing to move.
  if (fs::is_directory(fs::symlink_status(dir, ignored))) {
    fs::rename(dir, previous, error);
    if (error) throw std::runtime_error("cannot move aside " + dir_text + ": " + error.message());
  }
  fs::rename(staging, dir, error);
  if (error) {
    // Puts the old copy back when the new one could not take its place. The result goes to ignored
    // so that error still holds the cause reported below.
    if (fs::is_directory(fs::symlink_status(previous, ignored))) fs::rename(previous, dir, ignored);
    throw std::runtime_error("cannot install webui at " + dir_text + ": " + error.message());
  }
  fs::remove_all(previous, ignored);

  log_info(logger, std::to_string(files.size()) + " webui files (" + format_mib(listed_total) +
                       " MiB) installed at " + dir_text);
  return dir_text;
}

}  // namespace drelix::serve
