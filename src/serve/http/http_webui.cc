// The web UI's static mount on the HTTP server.
#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "serve/http/http_server.h"
#include "serve/webui/webui_static.h"

namespace drelix::serve {

void HttpServer::mount_webui(const std::string& dir) {
  // Going through u8string makes the path read dir as UTF-8 on every platform, rather than in the
  // native narrow encoding.
  const std::filesystem::path root(std::u8string(dir.begin(), dir.end()));
  std::error_code error;
  const std::filesystem::path canonical_root = std::filesystem::canonical(root, error);
  // An index.html that resolves outside the directory counts as missing.
  std::ifstream in;
  // If the directory cannot be resolved, the stream is never opened, so the check below reports a
  // missing index.html in that case too.
  if (!error && is_inside_webui_root(canonical_root, root / "index.html")) {
    in.open(root / "index.html", std::ios::binary);
  }
  if (!in.is_open() || !in) throw std::runtime_error("webui dir has no index.html: " + dir);
  webui_index_html_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  webui_index_loaded_ = true;
  if (!server_.set_mount_point("/", dir)) throw std::runtime_error("cannot mount webui directory: " + dir);
  // Set last, once the mount has succeeded: confine_webui_file passes requests through while this
  // is empty, and it compares files against the resolved path.
  webui_root_ = canonical_root;
  if (logger_) logger_->info("serving webui from " + dir);
}

void HttpServer::register_mime_types() {
  server_.set_file_extension_and_mimetype_mapping("js", "text/javascript");
  server_.set_file_extension_and_mimetype_mapping("css", "text/css");
  server_.set_file_extension_and_mimetype_mapping("html", "text/html");
  server_.set_file_extension_and_mimetype_mapping("json", "application/json");
  server_.set_file_extension_and_mimetype_mapping("svg", "image/svg+xml");
  server_.set_file_extension_and_mimetype_mapping("ico", "image/x-icon");
}

httplib::Server::HandlerResponse HttpServer::confine_webui_file(const httplib::Request& request,
                                                                httplib::Response& response) {
  if (webui_root_.empty() || (request.method != "GET" && request.method != "HEAD")) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  const auto file = webui_file_for(webui_root_, request.path);
  // Only a file that resolves outside the root, for instance through a symbolic link, is answered
  // here with 404. Unhandled lets the library go on with its normal routing, also when
  // webui_file_for yields no file.
  if (!file || is_inside_webui_root(webui_root_, *file)) return httplib::Server::HandlerResponse::Unhandled;
  response.status = 404;
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace drelix::serve
