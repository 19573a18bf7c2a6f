/*
 * Turns one image block into a ContentPart, with the source handled by parse_image_source and the
 * cache marker and oversize choice read afterwards. Inline data and remote addresses both end up
 * as a location string in a MediaSource, told apart by its kind; this code neither fetches nor
 * decodes the image. Failures raised through refuse name "messages" as the parameter, however deep
 * the faulty member sits.
 */
#include <string>
#include <string_view>

#include "serve/anthropic_content.h"
#include "serve/api_error.h"
#include "serve/json_fields.h"

namespace drelix::serve {
namespace {

const std::string kMessages = "messages";

[[noreturn]] void refuse(std::string message, std::string code = {}) {
  throw_invalid_request(std::move(message), kMessages, std::move(code));
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

MediaSource parse_image_source(const Json& block) {
  const Json* source = present_member(block, "source");
  // refuse does not return, so source is a valid object from here on.
  if (source == nullptr || !source->is_object()) refuse("image block must contain a source object");
  const std::string type = require_block_string(*source, "type", kMessages, "image source");
  MediaSource media;
  if (type == "base64") {
    const std::string media_type =
        require_block_string(*source, "media_type", kMessages, "base64 image source");
    const std::string data = require_block_string(*source, "data", kMessages, "base64 image source");
    // require_block_string accepts an empty string, so emptiness needs its own test.
    if (data.empty()) refuse("base64 image data must not be empty");
    media.kind = MediaSource::kDataUri;
    // With media_type "image/png" and data "AAAA" the location becomes
    // "data:image/png;base64,AAAA".
    media.location = "data:" + media_type + ";base64," + data;
    media.media_type = media_type;
  } else if (type == "url") {
    std::string url = require_block_string(*source, "url", kMessages, "URL image source");
    // The comparison is byte for byte, so the scheme must be in lower case.
    if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
      refuse("image URL must use HTTP(S)");
    }
    media.kind = MediaSource::kUrl;
    media.location = std::move(url);
  } else if (type == "file") {
    refuse("image file sources require an Anthropic Files API, which Drelix does not provide",
           "files_not_supported");
  } else {
    refuse("unsupported image source type: " + type);
  }
  return media;
}

ContentPart parse_image_block(const Json& block) {
  ContentPart part;
  part.kind = ContentKind::Image;
  part.type_label = "image";
  part.source = parse_image_source(block);
  if (const auto ttl = parse_cache_control(block, kMessages))
    part.cache_breakpoint = CacheBreakpoint{0, kEvidenceExplicit, *ttl};
  if (const Json* transformations = present_member(block, "transformations")) {
    if (!transformations->is_object()) refuse("image transformations must be an object");
    if (const Json* oversized = present_member(*transformations, "oversized_image")) {
      // Only "error" sets the flag; "downsize" or an absent member leaves it at its default. A
      // value that is not a string fails this test and is refused in the next branch.
      if (oversized->is_string() && *oversized == "error") {
        part.reject_oversized = true;
      } else if (!oversized->is_string() || *oversized != "downsize") {
        refuse("transformations.oversized_image must be 'downsize' or 'error'");
      }
    }
  }
  return part;
}

}  // namespace drelix::serve
