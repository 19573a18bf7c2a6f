// The bucket's listing, version and file downloads.
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "serve/webui/webui_installer.h"

namespace drelix::serve {
namespace {

// The listing names entries with a leading "latest/", while kFilePrefix already ends in "latest/".
// list_webui_files therefore strips that part before a path reaches file_url.
constexpr const char* kListingPath = "/api/buckets/ggml-org/llama-ui/tree/latest";
constexpr const char* kFilePrefix = "/buckets/ggml-org/llama-ui/resolve/latest/";

std::string file_url(const WebuiTransport& transport, const std::string& path) {
  return "https://" + transport.host + kFilePrefix + path;
}

}  // namespace

bool is_safe_bundle_path(const std::string& path) {
  if (path.empty()) return false;
  for (const char c : path) {
    // char may be signed, and then the bytes of a non-ASCII UTF-8 character would be negative and
    // fail the < 0x20 test. As unsigned values they are 0x80 and above and pass.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\' || c == ':') return false;
  }
  // Walks the segments between slashes. For "_app/x.js" the first slash is at 4, giving "_app";
  // begin becomes 5, no further slash is found, and "x.js" is the last segment.
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = path.find('/', begin);
    const std::string segment =
        path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // A leading, doubled or trailing slash shows up as an empty segment, so absolute paths such as
    // "/a" are refused here as well.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string::npos) return true;
    begin = end + 1;
  }
}

std::string fetch_webui_version(const WebuiTransport& transport) {
  const std::string body = https_get_with_retries(transport, file_url(transport, "_app/version.json"),
                                                  "reading the webui version marker failed");
  const nlohmann::json doc = nlohmann::json::parse(body);
  // A missing "version" member becomes an empty string and is refused. Callers can thus rely on a
  // non-empty version, which webui_is_current needs to tell a missing marker from a matching one.
  const std::string version = doc.value("version", std::string());
  if (version.empty()) throw std::runtime_error("webui bucket has no version.json");
  return version;
}

std::vector<WebuiFile> list_webui_files(const WebuiTransport& transport) {
  const std::string body = https_get_with_retries(transport, "https://" + transport.host + kListingPath,
                                                  "listing the webui bucket failed");
  const nlohmann::json doc = nlohmann::json::parse(body);
  if (!doc.is_array()) throw std::runtime_error("webui bucket listing is not a JSON array");
  std::vector<WebuiFile> files;
  std::uint64_t total = 0;
  for (const nlohmann::json& entry : doc) {
    if (entry.value("type", std::string()) != "file") continue;
    const std::string path = entry.value("path", std::string());
    // "latest/" has 7 characters: "latest/index.html" becomes "index.html", and an entry that is
    // just the prefix would leave an empty path. Entries outside the prefix are skipped, whereas
    // an unsafe path below it fails the whole listing.
    if (path.rfind("latest/", 0) != 0 || path.size() == 7) continue;
    WebuiFile file{path.substr(7), entry.value("size", std::uint64_t{0})};
    if (!is_safe_bundle_path(file.path)) {
      throw std::runtime_error("webui bucket listing has a path outside the bundle: " + file.path);
    }
    // Tested before the entry is added, so exactly kMaxWebuiFiles files are accepted and the next
    // one throws.
    if (files.size() == kMaxWebuiFiles) {
      throw std::runtime_error("webui bucket listing has more than " + std::to_string(kMaxWebuiFiles) +
                               " files");
    }
    // total never exceeds kMaxWebuiBundleBytes, so the subtraction cannot wrap, while adding a
    // huge listed size to total could. With 500 MiB counted, 12 MiB remain and a 13 MiB file is
    // refused. A file without a listed size counts as 0 here; install_webui counts the stored
    // bytes again.
    if (file.size > kMaxWebuiResponseBytes || file.size > kMaxWebuiBundleBytes - total) {
      throw std::runtime_error("webui bundle exceeds the size limit at " + file.path);
    }
    total += file.size;
    files.push_back(std::move(file));
  }
  if (files.empty()) throw std::runtime_error("webui bucket listing contained no files");
  return files;
}

// Calls transport_get directly instead of https_get_with_retries, so that a wrong length or a
// failed write also leads to a new attempt with a fresh download.
std::uint64_t download_webui_file(const std::string& path, const std::filesystem::path& target,
                                  std::uint64_t size, const WebuiTransport& transport) {
  // Outside the try block: a bad path is the caller's error and is reported at once, without
  // retries.
  if (!is_safe_bundle_path(path)) throw std::invalid_argument("webui file path outside the bundle: " + path);
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      const std::string body = transport_get(transport, file_url(transport, path), "drelix-serve");
      if (body.size() > kMaxWebuiResponseBytes) {
        throw std::runtime_error("webui file " + path + " exceeds " + std::to_string(kMaxWebuiResponseBytes) +
                                 " bytes");
      }
      // A body of the wrong length is not written at all.
      if (size != 0 && body.size() != size) throw std::runtime_error("size mismatch for " + path);
      std::error_code ignored;
      // The error is dropped because a directory that could not be created makes the open below
      // fail, and that failure is reported.
      std::filesystem::create_directories(target.parent_path(), ignored);
      {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot open " + to_utf8(target));
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        // Flushing brings a late write error, such as a full disk, into the stream state while it
        // can still be tested; the destructor would swallow it. The inner block then closes the
        // file before its size is read.
        out.flush();
        if (!out) throw std::runtime_error("write failed for " + to_utf8(target));
      }
      std::error_code error;
      const std::uintmax_t stored = std::filesystem::file_size(target, error);
      // A failed size query counts as 0 bytes, which is a mismatch whenever a size was listed.
      const std::uint64_t on_disk = error ? 0 : static_cast<std::uint64_t>(stored);
      if (size != 0 && on_disk != size) throw std::runtime_error("size mismatch for " + path);
      return body.size();
    } catch (const std::exception& error) {
      last = error.what();
    }
    // Waits 1 s after the first failure and 2 s after the second; the third goes straight to the
    // final error, which carries only the last message.
    if (attempt < 3) transport_sleep(transport, std::chrono::seconds(attempt));
  }
  throw std::runtime_error("downloading " + path + " failed: " + last);
}

}  // namespace drelix::serve
