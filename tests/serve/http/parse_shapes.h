// Request bodies of the shapes whose parsed trees take the most memory per
// body byte: many tiny values (empty strings, empty arrays and objects,
// small numbers), chains nested as deep as a body may nest, objects with many
// distinct keys, short or long, and strings just past the library's
// in-place capacity. Each is valid JSON of about the asked size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drelix::serve {

struct ParseShape {
  const char* name;
  std::string (*make)(std::uint64_t bytes);
};

namespace parse_shapes_detail {

// "[" + item, item, ... + "]" of about `bytes`.
inline std::string repeated(std::uint64_t bytes, const std::string& item) {
  std::string text = "[";
  text.reserve(bytes + item.size() + 2);
  while (text.size() + item.size() + 2 <= bytes) {
    text += item;
    text += ',';
  }
  text += item;
  text += ']';
  return text;
}

// An object of distinct keys, each `key_bytes` long (a counter padded with
// 'k'), whose values are 0.
inline std::string keyed(std::uint64_t bytes, std::size_t key_bytes) {
  std::string text = "{";
  text.reserve(bytes + key_bytes + 8);
  for (std::uint64_t i = 0;; ++i) {
    std::string key = std::to_string(i);
    if (key.size() < key_bytes) key.append(key_bytes - key.size(), 'k');
    if (text.size() + key.size() + 6 > bytes && i != 0) break;
    if (i != 0) text += ',';
    text += '"' + key + "\":0";
  }
  return text + "}";
}

// Arrays nested 63 deep in the top-level array (64 levels in all), one
// element each, the innermost empty.
inline std::string nested_arrays(std::uint64_t bytes) {
  return repeated(bytes, std::string(63, '[') + std::string(63, ']'));
}

// Objects nested 63 deep, each with one member named by an empty key.
inline std::string nested_objects(std::uint64_t bytes) {
  std::string chain;
  for (int i = 0; i < 62; ++i) chain += "{\"\":";
  chain += "{}";
  chain += std::string(62, '}');
  return repeated(bytes, chain);
}

}  // namespace parse_shapes_detail

inline const std::vector<ParseShape>& parse_shapes() {
  using namespace parse_shapes_detail;
  static const std::vector<ParseShape> shapes = {
      {"empty strings", [](std::uint64_t b) { return repeated(b, "\"\""); }},
      {"empty arrays", [](std::uint64_t b) { return repeated(b, "[]"); }},
      {"empty objects", [](std::uint64_t b) { return repeated(b, "{}"); }},
      {"small numbers", [](std::uint64_t b) { return repeated(b, "0"); }},
      {"small floats", [](std::uint64_t b) { return repeated(b, "0.5"); }},
      {"literals", [](std::uint64_t b) { return repeated(b, "null"); }},
      {"16-byte strings", [](std::uint64_t b) { return repeated(b, "\"" + std::string(16, 's') + "\""); }},
      {"nested arrays", [](std::uint64_t b) { return nested_arrays(b); }},
      {"nested objects", [](std::uint64_t b) { return nested_objects(b); }},
      {"short keys", [](std::uint64_t b) { return keyed(b, 1); }},
      {"16-byte keys", [](std::uint64_t b) { return keyed(b, 16); }},
      {"long keys", [](std::uint64_t b) { return keyed(b, 1000); }},
      {"one long string", [](std::uint64_t b) { return "[\"" + std::string(b - 4, 'x') + "\"]"; }},
      {"small objects", [](std::uint64_t b) { return repeated(b, "{\"a\":0}"); }},
  };
  return shapes;
}

}  // namespace drelix::serve
