#include "jinja/string.h"

#include <algorithm>
#include <stdexcept>

#include "jinja/case.h"
#include "jinja/hasher.h"
#include "jinja/unicode.h"

namespace drelix::jinja {

string string::from_text(std::string text, std::int32_t tag, bool input) {
  string result;
  result.grow(text.size());
  result.parts_.push_back(string_part{tag, std::move(text), 0, true, input});
  return result;
}

void string::grow(std::uint64_t added) {
  if (added > kMaxStringBytes - size_) {
    throw std::length_error("Template string exceeds " + std::to_string(kMaxStringBytes) + " bytes");
  }
  size_ += added;
}

void string::push_back_part(string_part part) {
  grow(part.text.size());
  parts_.push_back(std::move(part));
}

void string::append_part(const string_part& part) {
  grow(part.text.size());
  if (!parts_.empty()) {
    auto& last = parts_.back();
    const bool same_input = last.input == part.input;
    const bool both_plain = last.tag == 0 && part.tag == 0;
    const bool continues = last.tag != 0 && part.tag == last.tag && last.has_offset && part.has_offset &&
                           last.offset + last.text.size() == part.offset;
    if (same_input && (both_plain || continues)) {
      last.text += part.text;
      return;
    }
  }
  parts_.push_back(part);
}

void string::append(const string& other) {
  if (&other == this) {
    const string copy = other;
    append(copy);
    return;
  }
  for (const auto& part : other.parts_) append_part(part);
}

std::string string::str() const {
  std::string result;
  result.reserve(size());
  for (const auto& part : parts_) result += part.text;
  return result;
}

string string::byte_slice(std::uint64_t start, std::uint64_t end) const {
  const std::uint64_t total = size();
  if (end < start || end > total) throw std::out_of_range("Jinja byte slice exceeds string");
  if (start == 0 && end == total) return *this;
  string result;
  std::uint64_t d = 0;
  for (const auto& part : parts_) {
    const std::uint64_t f = d + part.text.size();
    if (start < f && d < end) {
      const std::uint64_t from = std::max(start, d) - d;
      const std::uint64_t to = std::min(end, f) - d;
      string_part piece;
      piece.text = part.text.substr(from, to - from);
      piece.input = part.input;
      piece.tag = part.tag;
      if (part.has_offset) {
        piece.has_offset = true;
        piece.offset = part.offset + from;
      } else if (piece.text.size() != part.text.size()) {
        piece.tag = 0;
      }
      result.push_back_part(std::move(piece));
    }
    d = f;
  }
  return result;
}

string string::slice(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::int64_t step) const {
  const std::string text = str();
  const auto points = decode_code_points(text);
  const auto n = static_cast<std::int64_t>(points.size());
  const auto bounds = normalize_slice(points.size(), start, stop, step);
  const auto byte_start = [&](std::int64_t index) { return index >= n ? text.size() : points[index].begin; };
  if (bounds.step == 1) {
    if (bounds.start >= bounds.stop) return string();
    return byte_slice(byte_start(bounds.start), byte_start(bounds.stop));
  }
  string result;
  for (std::int64_t i = bounds.start; bounds.step > 0 ? i < bounds.stop : i > bounds.stop;) {
    result.append(byte_slice(points[i].begin, points[i].end));
    if ((bounds.step > 0 && i > n - bounds.step) || (bounds.step < 0 && i < -1 - bounds.step)) break;
    i += bounds.step;
  }
  return result;
}

std::int64_t string::length() const { return static_cast<std::int64_t>(count_code_points(str())); }

bool string::is_lower() const { return is_lower_text(str()); }
bool string::is_upper() const { return is_upper_text(str()); }

namespace {

string transform_case(const std::vector<string_part>& parts, const std::string& text, case_mode mode) {
  std::vector<std::uint64_t> ends;
  std::uint64_t running = 0;
  for (const auto& part : parts) {
    running += part.text.size();
    ends.push_back(running);
  }
  const std::string mapped = convert_case(text, mode, ends);
  string result;
  std::uint64_t begin = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    string_part piece = parts[i];
    const std::uint64_t end = std::max(begin, std::min<std::uint64_t>(ends[i], mapped.size()));
    piece.text = mapped.substr(begin, end - begin);
    if (piece.text != parts[i].text) {
      piece.has_offset = false;
      piece.offset = 0;
    }
    result.push_back_part(std::move(piece));
    begin = end;
  }
  return result;
}

}  // namespace

string string::to_lower() const { return transform_case(parts_, str(), case_mode::lower); }
string string::to_upper() const { return transform_case(parts_, str(), case_mode::upper); }
string string::to_title() const { return transform_case(parts_, str(), case_mode::title); }
string string::capitalize() const { return transform_case(parts_, str(), case_mode::capitalize); }

string string::strip(const std::optional<std::string>& chars, bool left, bool right) const {
  const std::string text = str();
  const auto points = decode_code_points(text);
  std::vector<code_point_span> set;
  if (chars) set = decode_code_points(*chars);
  const auto strippable = [&](std::uint32_t cp) {
    if (!chars) return is_space_code_point(cp);
    return std::any_of(set.begin(), set.end(), [&](const code_point_span& s) { return s.code_point == cp; });
  };
  std::size_t front = 0;
  std::size_t back = points.size();
  if (left) {
    while (front < back && strippable(points[front].code_point)) ++front;
  }
  if (right) {
    while (back > front && strippable(points[back - 1].code_point)) --back;
  }
  const std::uint64_t begin = front < points.size() ? points[front].begin : text.size();
  const std::uint64_t end = back < points.size() ? points[back].begin : text.size();
  return byte_slice(begin, std::max(begin, end));
}

std::vector<string> string::split(const std::optional<std::string>& separator, std::int64_t maxsplit,
                                  bool reverse) const {
  const std::string text = str();
  std::vector<string> pieces;
  if (separator) {
    const std::string& sep = *separator;
    if (sep.empty()) throw std::invalid_argument("empty separator");
    if (!reverse) {
      std::uint64_t current = 0;
      while (maxsplit != 0) {
        const auto found = text.find(sep, current);
        if (found == std::string::npos) break;
        pieces.push_back(byte_slice(current, found));
        current = found + sep.size();
        if (maxsplit > 0) --maxsplit;
      }
      pieces.push_back(byte_slice(current, text.size()));
    } else {
      std::uint64_t end = text.size();
      while (maxsplit != 0 && end >= sep.size()) {
        const auto found = text.rfind(sep, end - sep.size());
        if (found == std::string::npos) break;
        pieces.push_back(byte_slice(found + sep.size(), end));
        end = found;
        if (maxsplit > 0) --maxsplit;
      }
      pieces.push_back(byte_slice(0, end));
      std::reverse(pieces.begin(), pieces.end());
    }
    return pieces;
  }
  const auto points = decode_code_points(text);
  const std::size_t n = points.size();
  const auto space = [&](std::size_t i) { return is_space_code_point(points[i].code_point); };
  const auto begin_of = [&](std::size_t i) { return i < n ? points[i].begin : text.size(); };
  if (!reverse) {
    std::size_t i = 0;
    while (true) {
      while (i < n && space(i)) ++i;
      if (i >= n) break;
      if (maxsplit == 0) {
        pieces.push_back(byte_slice(points[i].begin, text.size()));
        break;
      }
      std::size_t j = i;
      while (j < n && !space(j)) ++j;
      pieces.push_back(byte_slice(points[i].begin, begin_of(j)));
      if (maxsplit > 0) --maxsplit;
      i = j;
    }
  } else {
    std::size_t i = n;  // one past the current candidate
    while (true) {
      while (i > 0 && space(i - 1)) --i;
      if (i == 0) break;
      if (maxsplit == 0) {
        pieces.push_back(byte_slice(0, points[i - 1].end));
        break;
      }
      std::size_t j = i;
      while (j > 0 && !space(j - 1)) --j;
      pieces.push_back(byte_slice(points[j].begin, points[i - 1].end));
      if (maxsplit > 0) --maxsplit;
      i = j;
    }
    std::reverse(pieces.begin(), pieces.end());
  }
  return pieces;
}

void string::retag(std::int32_t tag, bool with_offsets) {
  std::uint64_t running = 0;
  for (auto& part : parts_) {
    part.tag = tag;
    part.has_offset = with_offsets;
    part.offset = with_offsets ? running : 0;
    running += part.text.size();
  }
}

void string::hash_into(value_hasher& hasher) const {
  for (const auto& part : parts_) hasher.feed(part.text);
}

}  // namespace drelix::jinja
