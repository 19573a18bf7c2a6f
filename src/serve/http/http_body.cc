#include "serve/http/http_body.h"

#include <cctype>
#include <string_view>

#include "serve/http/http_connection.h"

namespace drelix::serve {
namespace {

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

BodyRead read_bounded_body(const httplib::Request& request, const httplib::ContentReader& reader,
                           std::uint64_t limit, std::string& body, httplib::Response& response) {
  body.clear();
  // The connection has framed the body already and withholds one over the
  // limit (its size is not declared for a chunked body).
  const HttpConnection* connection = HttpConnection::current();
  if (connection != nullptr && connection->body_over_limit()) {
    response.status = 413;
    return BodyRead::TooLarge;
  }
  // A multipart form is no JSON document: its parts are counted against the
  // limit and dropped, and the body stays empty (as the library leaves it).
  const bool keep = !request.is_multipart_form_data();
  std::uint64_t taken = 0;
  bool too_large = false;
  // After the limit is passed, up to `limit` further bytes are read and
  // dropped so that a connection whose body was only somewhat too large stays
  // usable for its next request; beyond that the reading stops.
  std::uint64_t dropped = 0;
  const httplib::ContentReceiver receive = [&](const char* data, std::size_t length) {
    if (too_large) {
      if (length > limit - dropped) return false;
      dropped += length;
      return true;
    }
    if (length > limit - taken) {
      too_large = true;
      body.clear();
      body.shrink_to_fit();
      return true;
    }
    taken += length;
    if (keep) body.append(data, length);
    return true;
  };
  const bool complete =
      keep ? reader(receive) : reader([](const httplib::MultipartFormData&) { return true; }, receive);
  if (too_large) {
    response.status = 413;
    return BodyRead::TooLarge;
  }
  if (!complete) {
    body.clear();
    if (response.status < 400) response.status = 400;
    return response.status == 413 ? BodyRead::TooLarge : BodyRead::Failed;
  }
  return BodyRead::Complete;
}

bool has_unbounded_body(const httplib::Request& request) {
  bool chunked = false;
  bool encoded = false;
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    const std::string lowered = lower_trimmed(name);
    const std::string coding = lower_trimmed(value);
    if (lowered == "transfer-encoding" && coding != "identity") chunked = true;
    if (lowered == "content-encoding" && !coding.empty() && coding != "identity") encoded = true;
    if (lowered == "content-length" && lower_trimmed(value) != "0") has_length = true;
  }
  // A content coding on a request without a body reads nothing.
  return chunked || (encoded && has_length);
}

}  // namespace drelix::serve
