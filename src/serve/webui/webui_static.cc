/*
 * Sorts request paths for static serving and checks files against the web UI directory.
 * is_webui_route looks at the text alone, while webui_file_for maps a path to an existing file.
 * The latter does not check confinement, so its result must pass is_inside_webui_root before being
 * served.
 */
#include "serve/webui/webui_static.h"

#include <array>

namespace drelix::serve {

namespace fs = std::filesystem;

bool is_webui_route(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  // The slash in the prefix matters: "/v1x" is not an API path and can still be a route.
  if (path == "/v1" || path.substr(0, 4) == "/v1/") return false;
  static constexpr std::array<std::string_view, 5> kServerPaths = {"/props", "/health", "/slots", "/tools",
                                                                   "/v1/streams/lookup"};
  for (const std::string_view server_path : kServerPaths) {
    if (path == server_path) return false;
  }
  if (path.substr(0, 6) == "/_app/") return false;
  return path.find('.') == std::string_view::npos;
}

std::optional<fs::path> webui_file_for(const fs::path& root, std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string relative(request_path.substr(1));
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
  if (relative.empty() || relative.back() == '/') relative += "index.html";
  const fs::path candidate = root / fs::path(std::u8string(relative.begin(), relative.end()));
  std::error_code error;
  // A directory is not served (the library only reads files).
  if (!fs::exists(candidate, error) || fs::is_directory(candidate, error)) return std::nullopt;
  return candidate;
}

bool is_inside_webui_root(const fs::path& canonical_root, const fs::path& file) {
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error || !fs::is_regular_file(resolved, error)) return false;
  auto root_it = canonical_root.begin();
  auto file_it = resolved.begin();
  for (; root_it != canonical_root.end(); ++root_it, ++file_it) {
    // Comparing whole components keeps "/srv/web-old/a" out of "/srv/web", where a plain text
    // prefix would match.
    if (file_it == resolved.end() || *file_it != *root_it) return false;
  }
  // Something must remain after the root's components; the root itself is not a file inside it.
  return file_it != resolved.end();
}

}  // namespace drelix::serve
