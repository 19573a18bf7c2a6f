// Bounded reading of request bodies. The HTTP library checks its payload
// limit only against a declared Content-Length: a chunked body, or a body
// whose Content-Encoding it inflates, would otherwise grow without bound.
// The routes that take a body therefore read it themselves through these
// helpers, and the pre-routing handler refuses such bodies on methods that
// have no bounded reader. Pure functions over the library's types; they run
// on the HTTP worker that serves the request. No state, no locks.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

namespace drelix::serve {

enum class BodyRead : std::uint8_t { Complete, TooLarge, Failed };

// Reads the whole (decoded) body of `request` into `body`, stopping as soon
// as it would exceed `limit` bytes; a multipart form is read and counted but
// leaves `body` empty. On TooLarge the response status is 413; on Failed
// (malformed framing, time-out, a declared length over the limit) the status
// the library set is kept.
BodyRead read_bounded_body(const httplib::Request& request, const httplib::ContentReader& reader,
                           std::uint64_t limit, std::string& body, httplib::Response& response);

// True when the request carries a body whose size the library would not
// bound: chunked transfer coding or a content coding other than identity.
bool has_unbounded_body(const httplib::Request& request);

}  // namespace drelix::serve
