// Web UI bundle installer: with --webui, start-up downloads the prebuilt
// browser chat interface from the model hub's storage bucket into the web UI
// directory, or leaves an up-to-date copy alone. Files are written into a
// staging directory beside the target and swapped into place; the previous
// copy is kept until the swap has succeeded. Bundle entries are bounded in
// count and size and must be plain relative paths inside the bundle; nothing
// downloaded is ever executed. Runs once on the start-up thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "serve/serve_options.h"
#include "serve/webui/webui_transport.h"

namespace spdlog {
class logger;
}

namespace drelix::serve {

// Bounds of one bundle, checked on the listing before anything is fetched and
// on the bytes actually stored.
inline constexpr std::size_t kMaxWebuiFiles = 4096;
inline constexpr std::uint64_t kMaxWebuiBundleBytes = 512ull * 1048576;

inline constexpr const char* kWebuiVersionMarker = ".drelix-webui-version";

struct WebuiFile {
  std::string path;        // relative to the bundle, '/'-separated
  std::uint64_t size = 0;  // 0: not listed, not checked
};

// --webui-dir when given, else the artifact's directory joined with "webui",
// lexically normalised, as UTF-8 text.
std::string webui_dir(const ServeOptions& options);

// Installs or updates the bundle at `dir`; returns `dir`. Throws
// std::runtime_error (or the JSON library's or the file system's exception).
std::string install_webui(const std::string& dir, const std::shared_ptr<spdlog::logger>& logger,
                          const WebuiTransport& transport = {});

std::string fetch_webui_version(const WebuiTransport& transport = {});
// Refuses entries whose path would leave the bundle and listings beyond the
// bounds above.
std::vector<WebuiFile> list_webui_files(const WebuiTransport& transport = {});
// Stores one file (three attempts); returns the bytes stored.
std::uint64_t download_webui_file(const std::string& path, const std::filesystem::path& target,
                                  std::uint64_t size, const WebuiTransport& transport = {});
bool webui_is_current(const std::filesystem::path& dir, const std::string& version);
std::vector<std::filesystem::path> find_stale_webui_staging(const std::filesystem::path& dir);

// True when a listed relative path stays inside the bundle: no root, drive,
// backslash, colon or control character, and no empty, "." or ".." segment.
bool is_safe_bundle_path(const std::string& path);
// "2.5" for 2621440 bytes, "15" for 15728640 (truncated, one decimal below 10).
std::string format_mib(std::uint64_t bytes);

// Helpers: the whole file in binary mode (empty when it cannot be opened);
// path <-> UTF-8 text; info-level logging when a logger is given.
std::string read_text_file(const std::filesystem::path& path);
std::string to_utf8(const std::filesystem::path& path);
std::filesystem::path from_utf8(const std::string& text);
void log_info(const std::shared_ptr<spdlog::logger>& logger, const std::string& text);

}  // namespace drelix::serve
