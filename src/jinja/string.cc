/*
 * Builds, joins, cuts and transforms text that is held as a list of parts, each with its own tag,
 * offset and input flag. Three members move together: parts_, the running byte ends in ends_, and
 * size_, which equals the last end; grow updates size_ first, and the part and its end follow.
 * Operations that need the whole text flatten it with str(), find byte positions there, and cut
 * the result out with byte_slice, so the pieces keep their marks. Positions passed to byte_slice
 * are bytes, while slice, strip and white-space split count in code points.
 */
#include "jinja/string.h"

#include <algorithm>
#include <stdexcept>

#include "jinja/case.h"
#include "jinja/hasher.h"
#include "jinja/unicode.h"

namespace drelix::jinja {

string string::from_text(std::string text, std::int32_t tag, bool input) {
  string result;
  // Charged while text still holds its bytes; the move two lines down would leave its size
  // unspecified. Empty text still yields one empty part, unlike a default-constructed string,
  // which has none.
  result.grow(text.size());
  result.parts_.push_back(string_part{tag, std::move(text), 0, true, input});
  result.ends_.push_back(result.size_);
  return result;
}

void string::grow(std::uint64_t added) {
  // size_ never exceeds the limit, so this subtraction cannot wrap, whereas size_ + added could. A
  // throw here comes before any part is touched and leaves the string as it was.
  if (added > kMaxStringBytes - size_) {
    throw std::length_error("Template string exceeds " + std::to_string(kMaxStringBytes) + " bytes");
  }
  size_ += added;
}

void string::push_back_part(string_part part) {
  grow(part.text.size());
  parts_.push_back(std::move(part));
  ends_.push_back(size_);
}

void string::append_part(const string_part& part) {
  grow(part.text.size());
  if (!parts_.empty()) {
    auto& last = parts_.back();
    const bool same_input = last.input == part.input;
    const bool both_plain = last.tag == 0 && part.tag == 0;
    // Tagged text merges when it carries on at the very next byte of the same value: after offset
    // 0 with "abc", a part with offset 3 joins it, while one with offset 5 starts a new part.
    const bool continues = last.tag != 0 && part.tag == last.tag && last.has_offset && part.has_offset &&
                           last.offset + last.text.size() == part.offset;
    if (same_input && (both_plain || continues)) {
      last.text += part.text;
      ends_.back() = size_;
      return;
    }
  }
  parts_.push_back(part);
  ends_.push_back(size_);
}

void string::append(const string& other) {
  if (&other == this) {
    // Appending to itself would grow parts_ while the loop below iterates over it and invalidate
    // the iterators, so it works from a copy.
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
  // Parts before the first one that ends after `start` cannot contribute;
  // finding it by binary search keeps many slices of a many-part string
  // (code-point slices, split, replace) from taking quadratic time.
  const auto first = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), start) - ends_.begin());
  for (std::size_t i = first; i < parts_.size(); ++i) {
    const string_part& part = parts_[i];
    const std::uint64_t d = i == 0 ? 0 : ends_[i - 1];
    const std::uint64_t f = ends_[i];
    // d and f are the part's first byte and end in the whole text. With parts "ab" and "cd", the
    // slice [1, 3) takes from 1 to 2 in the first part and from 0 to 1 in the second, giving "b"
    // and "c".
    if (d >= end) break;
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
      // A tagged part without an offset stands for its value as a whole, so a cut piece of it,
      // which could not say where it lies, loses the tag.
      piece.tag = 0;
    }
    result.push_back_part(std::move(piece));
  }
  return result;
}

string string::slice(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::int64_t step) const {
  const std::string text = str();
  const auto points = decode_code_points(text);
  const auto n = static_cast<std::int64_t>(points.size());
  const auto bounds = normalize_slice(points.size(), start, stop, step);
  // A normalized bound may equal n, one past the last code point, where points has no entry; it
  // maps to the end of the text.
  const auto byte_start = [&](std::int64_t index) { return index >= n ? text.size() : points[index].begin; };
  if (bounds.step == 1) {
    if (bounds.start >= bounds.stop) return string();
    return byte_slice(byte_start(bounds.start), byte_start(bounds.stop));
  }
  string result;
  for (std::int64_t i = bounds.start; bounds.step > 0 ? i < bounds.stop : i > bounds.stop;) {
    result.append(byte_slice(points[i].begin, points[i].end));
    // Stops when the next index would pass the end of the range, before the addition could
    // overflow for a huge step. For six code points and step 2 the indexes are 0, 2 and 4; step -1
    // over three gives 2, 1 and 0.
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
  // ends holds the byte end of each part of the input text when it is passed in; the loop below
  // cuts mapped at the values found there after the call.
  const std::string mapped = convert_case(text, mode, ends);
  string result;
  std::uint64_t begin = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    string_part piece = parts[i];
    // Clamped to between begin and the mapped size, so that substr never starts past the end and
    // end - begin never wraps.
    const std::uint64_t end = std::max(begin, std::min<std::uint64_t>(ends[i], mapped.size()));
    piece.text = mapped.substr(begin, end - begin);
    // Changed text is no longer a byte-for-byte copy of the tagged value, so its offset is
    // dropped; the tag and the input flag stay.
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
  std::vector<std::uint32_t> set;  // sorted, so a long set costs log time per code point
  if (chars) {
    for (const auto& point : decode_code_points(*chars)) set.push_back(point.code_point);
    std::sort(set.begin(), set.end());
  }
  const auto strippable = [&](std::uint32_t cp) {
    if (!chars) return is_space_code_point(cp);
    return std::binary_search(set.begin(), set.end(), cp);
  };
  std::size_t front = 0;
  std::size_t back = points.size();
  if (left) {
    while (front < back && strippable(points[front].code_point)) ++front;
  }
  if (right) {
    while (back > front && strippable(points[back - 1].code_point)) --back;
  }
  // back is one past the last code point kept, and code points are contiguous, so the start of
  // points[back] is the end of the result. "  ab " gives front 2 and back 4, hence bytes [2, 4).
  // If everything is stripped, the slice is empty.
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
        // A negative maxsplit is never counted down, so it never reaches 0 and means no limit.
        if (maxsplit > 0) --maxsplit;
      }
      // The rest is added even when empty: "a," gives "a" and "", and an empty text gives one
      // empty piece.
      pieces.push_back(byte_slice(current, text.size()));
    } else {
      std::uint64_t end = text.size();
      // The size test keeps end - sep.size() from wrapping. Searching from there finds the last
      // separator that lies wholly before end; "a,b,c" with maxsplit 1 finds the comma at 3 and
      // gives "a,b" and "c" after the reversal.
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
      // Checked after the white space is skipped, so the rest starts at a word but keeps its
      // trailing space: "a b c " with maxsplit 1 gives "a" and "b c ". Text of white space alone
      // gives no pieces.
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
        // The mirror case keeps the leading space of the rest: " a b c" with maxsplit 1 gives " a
        // b" and "c".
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

// Offsets count from the start of this string across its parts: "ab" and "cde" get 0 and 2.
// Earlier tags and offsets are overwritten, while the input flags stay.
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
  // Equal texts may be cut into different parts, so hash lookup depends on feed giving the same
  // result for the same bytes however they are divided.
  for (const auto& part : parts_) hasher.feed(part.text);
}

}  // namespace drelix::jinja
