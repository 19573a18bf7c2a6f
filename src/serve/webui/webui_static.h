// Helpers of the web UI's static serving (used by HttpServer): which paths
// are client-side routes of the browser application, and the confinement
// check that keeps served files inside the web UI directory even when the
// directory holds symbolic links. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drelix::serve {

// True for a path of at least 2 characters that begins with "/", is not an
// API or server path ("/v1", "/v1/...", "/props", "/health", "/slots",
// "/tools", "/v1/streams/lookup"), is not under "/_app/" and has no ".".
bool is_webui_route(std::string_view path);

// The file a static request for `request_path` would read under `root`
// (a path ending in "/" names its directory's index.html), when such a file
// exists and is not a directory; nullopt otherwise.
std::optional<std::filesystem::path> webui_file_for(const std::filesystem::path& root,
                                                    std::string_view request_path);

// True when `file`, with every symbolic link and ".." resolved, is a regular
// file inside `canonical_root` (itself already canonical).
bool is_inside_webui_root(const std::filesystem::path& canonical_root, const std::filesystem::path& file);

}  // namespace drelix::serve
