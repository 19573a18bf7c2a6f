/*
 * Implements the engine's values: their text form, hashing, equality, element access and release.
 * Hashing and equality must agree, because objects look their keys up through both; numbers
 * therefore share hashes across types and strings compare by text. Small objects are scanned and
 * larger ones also keep a hash index of positions in object_val. Recursive walks over containers
 * hold a repr_depth_guard, destruction defers nested containers to a list, and a mutation_scope
 * empties changed containers that outlive it, such as those that contain themselves. Factories
 * hand out shared constants for booleans, none and small integers, so those instances must not be
 * modified.
 */
#include "jinja/value.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "jinja/exceptions.h"
#include "jinja/func_args.h"
#include "jinja/json.h"
#include "jinja/limits.h"

namespace drelix::jinja {
namespace {

// Fed first into a hash to keep types apart, so that an array and a tuple with the same elements
// start differently.
enum class_code : std::uint64_t {
  kIntClass = 1,
  kFloatClass,
  kStringClass,
  kArrayClass,
  kTupleClass,
  kObjectClass,
  kNoneClass,
  kUndefinedClass,
  kFuncClass,
  kKwargClass,
};

// String forms, hashing and equality of containers recurse through their
// elements; a value that contains itself (through append or a namespace
// member) or is nested deeper than any context value must fail instead of
// overflowing the stack, and one that shares a container many times over
// (each level holding the previous one twice) must fail instead of taking
// exponential time.
class repr_depth_guard {
 public:
  repr_depth_guard() {
    // Visits add up over a whole outermost walk and its nested guards, and start again with the
    // next walk on this thread.
    if (depth() == 0) visits() = 0;  // a new outermost operation
    if (++visits() > kMaxValueVisits) {
      throw std::runtime_error("Value visits exceed " + std::to_string(kMaxValueVisits) + " containers");
    }
    if (++depth() > kMaxValueDepth) {
      // The destructor does not run for a constructor that throws, so the level is taken back
      // here; otherwise the thread would keep it for good.
      --depth();
      throw std::runtime_error("Value nesting exceeds " + std::to_string(kMaxValueDepth) + " levels");
    }
  }
  ~repr_depth_guard() { --depth(); }
  repr_depth_guard(const repr_depth_guard&) = delete;
  repr_depth_guard& operator=(const repr_depth_guard&) = delete;

 private:
  static int& depth() {
    thread_local int value = 0;
    return value;
  }
  static std::uint64_t& visits() {
    thread_local std::uint64_t value = 0;
    return value;
  }
};

// Values whose release was deferred by a destructor further up the stack.
thread_local std::vector<value>* deferred_releases = nullptr;

// Text composed from a container is marked as input as a whole, with tag 0, whatever marks its
// elements had.
string input_text(std::string text) { return string::from_text(std::move(text), 0, true); }

std::int64_t float_int_val(double x) {
  if (!std::isfinite(x)) return 0;
  const double truncated = std::trunc(x);
  // Both limits are exact doubles for -2^63 and 2^63; a cast outside them is undefined. 2.9 gives
  // 2 and -2.9 gives -2, while 1e300 gives the int64 minimum.
  if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(truncated);
}

std::string join_elements(const std::vector<value>& elements) {
  std::string text;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text += ", ";
    text += element_repr(*elements[i]);
    // Tested after each element, so the text stops growing soon after the limit and not after the
    // whole list has been joined.
    if (text.size() > kMaxStringBytes) {
      throw std::length_error("Template string exceeds " + std::to_string(kMaxStringBytes) + " bytes");
    }
  }
  return text;
}

}  // namespace

value_t::~value_t() {
  if (array_val.empty() && object_val.empty()) return;
  if (deferred_releases != nullptr) {
    // An outer destructor is draining: hand it the children that would
    // release further children of their own.
    const auto defer = [](value& child) {
      // A child with other owners merely loses one reference, so its own children are not released
      // now.
      if (child.use_count() != 1) return;
      const value_kind kind = child->kind();  // functions and keyword arguments hold a value too
      // Children without further values are left for the vectors to destroy in place, which goes
      // no deeper.
      if (!child->array_val.empty() || !child->object_val.empty() || kind == value_kind::function ||
          kind == value_kind::kwarg) {
        deferred_releases->push_back(std::move(child));
      }
    };
    for (auto& element : array_val) defer(element);
    for (auto& entry : object_val) {
      defer(entry.first);
      defer(entry.second);
    }
    return;
  }
  std::vector<value> pending;
  // The outermost destructor owns the list. Containers destroyed below it add their children here
  // and return, so the stack does not deepen with the nesting of arrays and objects.
  deferred_releases = &pending;
  array_val.clear();
  object_val.clear();
  while (!pending.empty()) {
    // Taken off the list before it is released, because its destructor may push to pending and
    // reallocate the storage it would still be lying in.
    value last = std::move(pending.back());
    pending.pop_back();
    last.reset();
  }
  // pending is about to go away; the next outermost destructor must find null and set up its own
  // list.
  deferred_releases = nullptr;
}

// Always throws, which is why the base defaults below that return a value need no return
// statement.
void raise_value_error(const value_t& v, const std::string& message) {
  throw std::runtime_error(v.type_name() + " " + message);
}

// Saturates at both ends, unlike float_int_val: 1e300 gives the int64 maximum here. NaN gives 0.
std::int64_t saturating_double_to_int(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::size_t value_key_hash::operator()(const value& key) const { return key->hash_value(); }
std::size_t value_key_hash::operator()(std::string_view text) const {
  value_hasher h;
  // Must feed the same things as value_string_t::hash, so that plain text finds a string key
  // without a value being built for it.
  h.begin(kStringClass);
  h.feed(text);
  return h.finish();
}
bool value_key_equal::operator()(const value& a, const value& b) const { return a->equals(*b); }
bool value_key_equal::operator()(std::string_view a, const value& b) const {
  if (b->kind() != value_kind::string || b->str_val.size() != a.size()) return false;
  const auto& parts = b->str_val.parts();
  // The sizes already match, so a single part covers the whole text. The empty case is decided
  // first because an empty view may have a null data pointer, which memcmp must not get.
  if (parts.size() == 1) return a.empty() || std::memcmp(parts[0].text.data(), a.data(), a.size()) == 0;
  return b->str_val.str() == a;
}

namespace {
// Points to the list of the innermost open mutation_scope on this thread, or is null when none is
// open.
thread_local std::vector<std::weak_ptr<value_t>>* mutated_containers = nullptr;
}  // namespace

void note_mutation(const value& container) {
  if (mutated_containers == nullptr || container->noted_mutation) return;
  // The flag keeps repeated changes of one container from listing it again. The list holds weak
  // pointers, so noting a container does not keep it alive.
  container->noted_mutation = true;
  mutated_containers->push_back(container);
}

// The enclosing scope's list is saved before this one takes its place, so scopes can nest and must
// close in reverse order.
mutation_scope::mutation_scope() : outer_(mutated_containers) { mutated_containers = &mutated_; }

mutation_scope::~mutation_scope() {
  mutated_containers = outer_;
  for (const auto& noted : mutated_) {
    const value container = noted.lock();
    // Containers already released need nothing. One that can still be locked is emptied: after a
    // list is appended to itself, its own element keeps its count above zero, and taking the
    // elements out breaks that loop.
    if (!container) continue;
    // Moved out first, so that releasing them cannot reach a half-cleared container.
    std::vector<value> elements = std::move(container->array_val);
    std::vector<std::pair<value, value>> entries = std::move(container->object_val);
    container->array_val.clear();
    container->object_val.clear();
    // The index holds keys as well as positions in object_val, so it has to be emptied with the
    // entries.
    if (container->kind() == value_kind::object) static_cast<value_object_t&>(*container).index.clear();
  }
}

// ---- base defaults --------------------------------------------------------

value value_t::invoke(const func_args&) const { raise_value_error(*this, "is not a function value"); }
// These defaults make an operation fail with the type's name unless a derived type overrides it.
bool value_t::contains(const value&) const { raise_value_error(*this, "is not an object value"); }
void value_t::insert(const value&, const value&) { raise_value_error(*this, "is not an object value"); }
value value_t::at_index(std::int64_t) const { raise_value_error(*this, "is not an array value"); }
value value_t::find_index(std::int64_t) const { raise_value_error(*this, "is not an array value"); }
value value_t::at_key(const std::string&) const { raise_value_error(*this, "is not an object value"); }
value value_t::get_key(const std::string&, const value&) const {
  raise_value_error(*this, "is not an object value");
}
value value_t::at_key(const value&) const { raise_value_error(*this, "is not an object value"); }
value value_t::get_key(const value&, const value&) const { raise_value_error(*this, "is not an object value"); }

// ---- numbers ---------------------------------------------------------------

value_int_t::value_int_t(std::int64_t v) {
  int_val = v;
  const double d = static_cast<double>(v);
  // A double of 2^63 does not convert back; compare in the double domain first.
  const bool exact = d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == v;
  // An integer that no double holds exactly gets an infinite float_val, so it cannot equal a
  // nearby float: 9007199254740993 would round to 9007199254740992 and becomes +infinity. Two such
  // integers still compare correctly through int_val.
  float_val = exact ? d : (v > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity());
}

string value_int_t::as_string() const { return string::from_text(std::to_string(int_val), 0, false); }

value_hasher value_int_t::hash() const {
  value_hasher h;
  h.begin(kIntClass);
  h.feed_i64(int_val);
  h.feed_double(float_val);
  return h;
}

bool value_int_t::equals_impl(const value_t& other) const {
  // Both halves must agree. 2 and 2.0 match in both, while 2.5 also has int_val 2 but another
  // float_val.
  return other.is_numeric() && other.int_val == int_val && other.float_val == float_val;
}

bool value_int_t::differs_impl(const value_t& other) const {
  // Not the negation of equals_impl: numbers of different kinds differ here even when equals_impl
  // accepts them as the same number.
  return !(other.kind() == kind() && other.int_val == int_val);
}

value_float_t::value_float_t(double v) {
  float_val = v;
  int_val = float_int_val(v);
  // An integer with the truncated value, kept so that hash() can answer exactly as the equal
  // integer would.
  int_twin = std::make_shared<value_int_t>(int_val);
}

string value_float_t::as_string() const { return string::from_text(float_to_text(float_val), 0, false); }

value_hasher value_float_t::hash() const {
  // A float with a whole value hashes as its integer twin, so 2.0 and 2 find the same key; -0.0
  // equals 0 and takes that path too. Fractions, infinities, NaN and values beyond int64 hash as
  // floats.
  if (std::isnan(float_val) || float_val != static_cast<double>(int_val)) {
    value_hasher h;
    h.begin(kFloatClass);
    h.feed_i64(int_val);
    h.feed_double(float_val);
    return h;
  }
  return int_twin->hash();
}

bool value_float_t::equals_impl(const value_t& other) const {
  return other.is_numeric() && other.int_val == int_val && other.float_val == float_val;
}

bool value_float_t::differs_impl(const value_t& other) const {
  // NaN is unequal to itself, so a NaN differs from any value, itself included.
  return !(other.kind() == kind() && other.float_val == float_val);
}

value_bool_t::value_bool_t(bool v) {
  // Holding 1 or 0 in both number fields lets the numeric comparison treat true as 1 and false as
  // 0.
  int_val = v ? 1 : 0;
  float_val = v ? 1.0 : 0.0;
  int_twin = std::make_shared<value_int_t>(int_val);
}

string value_bool_t::as_string() const { return string::from_text(int_val ? "True" : "False", 0, false); }

bool value_bool_t::equals_impl(const value_t& other) const {
  return other.is_numeric() && other.int_val == int_val && other.float_val == float_val;
}

bool value_bool_t::differs_impl(const value_t& other) const {
  return !(other.kind() == kind() && other.int_val == int_val);
}

// ---- strings ---------------------------------------------------------------

value_hasher value_string_t::hash() const {
  value_hasher h;
  h.begin(kStringClass);
  str_val.hash_into(h);
  return h;
}

bool value_string_t::equals_impl(const value_t& other) const {
  if (other.kind() != value_kind::string) return false;
  const auto& a = str_val.parts();
  const auto& b = other.str_val.parts();
  // The cheap size test comes before any flattening. Tags, offsets and input flags play no part in
  // equality.
  if (str_val.size() != other.str_val.size()) return false;
  if (a.size() == 1 && b.size() == 1) return a[0].text == b[0].text;
  return other.str_val.str() == str_val.str();
}

// ---- arrays and tuples -----------------------------------------------------

string value_array_t::as_string() const {
  // Held while the elements are printed, so a list that contains itself runs into the depth limit.
  repr_depth_guard guard;
  return input_text("[" + join_elements(array_val) + "]");
}

string value_tuple_t::as_string() const {
  repr_depth_guard guard;
  // A tuple of one element is written with a trailing comma, as in "(1,)", and an empty one as
  // "()".
  return input_text("(" + join_elements(array_val) + (array_val.size() == 1 ? ",)" : ")"));
}

value value_array_t::find_index(std::int64_t index) const {
  const auto count = static_cast<std::int64_t>(array_val.size());
  if (index < 0) index += count;
  if (index >= 0 && index < count) return array_val[static_cast<std::size_t>(index)];
  // A null pointer, not a none value, marks a missing element, so callers must test it before use;
  // at_index throws instead.
  return nullptr;
}

value value_array_t::at_index(std::int64_t index) const {
  const auto count = static_cast<std::int64_t>(array_val.size());
  const std::int64_t adjusted = index < 0 ? index + count : index;
  if (adjusted >= 0 && adjusted < count) return array_val[static_cast<std::size_t>(adjusted)];
  // Reports the index after count was added: -5 in an array of 3 is reported as -2.
  throw std::runtime_error("Index " + std::to_string(adjusted) + " out of bounds for array of size " +
                           std::to_string(count));
}

bool value_array_t::is_hashable() const {
  const repr_depth_guard guard;
  for (const auto& element : array_val) {
    // One mutable or unhashable element decides the answer. Whether this array itself is immutable
    // is not tested here; key checks ask for both.
    if (!element->is_immutable() || !element->is_hashable()) return false;
  }
  return true;
}

value_hasher value_array_t::hash() const {
  const repr_depth_guard guard;
  value_hasher h;
  h.begin(kArrayClass);
  // Elements are fed in order, so the same elements in another order are hashed from a different
  // sequence.
  for (const auto& element : array_val) h.feed_u64(element->hash_value());
  return h;
}

value_hasher value_tuple_t::hash() const {
  const repr_depth_guard guard;
  value_hasher h;
  h.begin(kTupleClass);
  for (const auto& element : array_val) h.feed_u64(element->hash_value());
  return h;
}

bool value_array_t::equals_impl(const value_t& other) const {
  const repr_depth_guard guard;
  if (other.kind() != kind()) return false;
  // Arrays compare by content only when both sides are hashable; if either holds a mutable
  // element, the result is false before the contents are looked at.
  if (!is_hashable() || !other.is_hashable()) return false;
  if (array_val.size() != other.array_val.size()) return false;
  for (std::size_t i = 0; i < array_val.size(); ++i) {
    if (!array_val[i]->equals(*other.array_val[i])) return false;
  }
  return true;
}

// Does not call note_mutation, so a caller that may store a container inside itself has to note
// it.
void value_array_t::push_back(const value& v) {
  if (is_immutable()) throw std::runtime_error("Attempting to modify immutable type");
  array_val.push_back(v);
}

value value_array_t::pop(std::int64_t index) {
  if (is_immutable()) throw std::runtime_error("Attempting to modify immutable type");
  const auto count = static_cast<std::int64_t>(array_val.size());
  if (index < 0) index += count;
  if (index < 0 || index >= count) {
    throw std::runtime_error("Index " + std::to_string(index) + " out of bounds for array of size " +
                             std::to_string(count));
  }
  // Copied out first, so the element survives the erase, which then shifts the later elements down
  // by one.
  value removed = array_val[static_cast<std::size_t>(index)];
  array_val.erase(array_val.begin() + index);
  return removed;
}

// ---- objects ---------------------------------------------------------------

string value_object_t::as_string() const {
  repr_depth_guard guard;
  std::string text = "{";
  for (std::size_t i = 0; i < object_val.size(); ++i) {
    if (i > 0) text += ", ";
    text += element_repr(*object_val[i].first);
    text += ": ";
    text += element_repr(*object_val[i].second);
  }
  text += "}";
  return input_text(std::move(text));
}

std::size_t value_object_t::position_of(const value& key) const {
  // An empty index means that the object is scanned; insert and reindex build one above
  // kIndexThreshold entries. Either way a missing key is reported as object_val.size(), which
  // callers compare against.
  if (!index.empty()) {
    const auto found = index.find(key);
    return found == index.end() ? object_val.size() : found->second;
  }
  // Keys are unique, so the scan order does not matter; recent entries (a
  // scope's local variables) are found first.
  if (key->kind() == value_kind::string && key->str_val.parts().size() == 1) {
    const std::string_view text = key->str_val.parts()[0].text;
    const value_key_equal equal;
    for (std::size_t i = object_val.size(); i-- > 0;) {
      if (equal(text, object_val[i].first)) return i;
    }
    return object_val.size();
  }
  for (std::size_t i = object_val.size(); i-- > 0;) {
    if (object_val[i].first->equals(*key)) return i;
  }
  return object_val.size();
}

bool value_object_t::contains(const value& key) const {
  // Tested before the search, so that a key whose content could change later throws and is never
  // hashed.
  if (!key->is_immutable() || !key->is_hashable()) {
    throw std::runtime_error("Object key of unhashable type: " + key->type_name());
  }
  return position_of(key) < object_val.size();
}

void value_object_t::insert(const value& key, const value& v) {
  if (is_immutable()) throw std::runtime_error("Attempting to modify immutable type");
  if (!key->is_immutable() || !key->is_hashable()) {
    throw std::runtime_error("Object key of unhashable type: " + key->type_name());
  }
  const std::size_t position = position_of(key);
  if (position < object_val.size()) {
    // The entry whose key equals this one keeps its position.
    object_val[position].second = v;
    return;
  }
  object_val.emplace_back(key, v);
  // An existing index gets the new last position; otherwise the first entry above the threshold
  // builds it for all entries. Code that removes or reorders entries must call reindex, since the
  // stored positions would be out of date.
  if (!index.empty()) {
    index.emplace(key, object_val.size() - 1);
  } else if (object_val.size() > kIndexThreshold) {
    reindex();
  }
}

void value_object_t::insert(const std::string& key, const value& v) {
  // A hit replaces the value in place without creating a key; a miss builds one and goes through
  // the general insert, which also maintains the index.
  if (const value* found = find_text(key)) {
    *const_cast<value*>(found) = v;  // an entry of this (non-const) object
    return;
  }
  insert(make_string(key), v);
}

// The result points into object_val and is valid only until entries are added or removed. Null
// means that the key is missing.
const value* value_object_t::find_text(std::string_view key) const {
  if (!index.empty()) {
    const auto found = index.find(key);
    return found == index.end() ? nullptr : &object_val[found->second].second;
  }
  const value_key_equal equal;
  for (std::size_t i = object_val.size(); i-- > 0;) {
    if (equal(key, object_val[i].first)) return &object_val[i].second;
  }
  return nullptr;
}

void value_object_t::reindex() {
  // Cleared before the size test, so an object at or below the threshold ends with an empty index
  // and is scanned.
  index.clear();
  if (object_val.size() <= kIndexThreshold) return;
  // Room for twice the entries avoids rehashing while the index is filled.
  index.reserve(object_val.size() * 2);
  for (std::size_t i = 0; i < object_val.size(); ++i) index.emplace(object_val[i].first, i);
}

value value_object_t::at_key(const value& key) const {
  if (contains(key)) return object_val[position_of(key)].second;  // small objects: two short scans
  throw std::runtime_error("Key '" + key->as_string().str() + "' not found in value of type " + type_name());
}

value value_object_t::get_key(const value& key, const value& fallback) const {
  if (contains(key)) return object_val[position_of(key)].second;
  return fallback;
}

value value_object_t::at_key(const std::string& key) const {
  if (const value* found = find_text(key)) return *found;
  // Reached on a miss; the other overload searches again and then throws the error that names the
  // key and the type.
  return at_key(make_string(key));
}
value value_object_t::get_key(const std::string& key, const value& fallback) const {
  if (const value* found = find_text(key)) return *found;
  return fallback;
}

bool value_object_t::is_hashable() const {
  const repr_depth_guard guard;
  // Only the values are examined; insert has already refused mutable or unhashable keys.
  for (const auto& entry : object_val) {
    if (!entry.second->is_immutable() || !entry.second->is_hashable()) return false;
  }
  return true;
}

value_hasher value_object_t::hash() const {
  const repr_depth_guard guard;
  value_hasher h;
  h.begin(kObjectClass);
  // The hash follows entry order, and equals_impl compares entries position by position, so {a: 1,
  // b: 2} and {b: 2, a: 1} are not equal to each other.
  for (const auto& entry : object_val) {
    h.feed_u64(entry.first->hash_value());
    h.feed_u64(entry.second->hash_value());
  }
  return h;
}

bool value_object_t::equals_impl(const value_t& other) const {
  const repr_depth_guard guard;
  if (other.kind() != value_kind::object) return false;
  if (!is_hashable() || !other.is_hashable()) return false;
  if (object_val.size() != other.object_val.size()) return false;
  for (std::size_t i = 0; i < object_val.size(); ++i) {
    if (!object_val[i].first->equals(*other.object_val[i].first)) return false;
    if (!object_val[i].second->equals(*other.object_val[i].second)) return false;
  }
  return true;
}

// ---- none, undefined, functions, keyword arguments -------------------------

string value_none_t::as_string() const { return string::from_text("None", 0, false); }

value_hasher value_none_t::hash() const {
  value_hasher h;
  h.begin(kNoneClass);
  return h;
}

bool value_none_t::equals_impl(const value_t& other) const { return other.kind() == value_kind::none; }

value_hasher value_undefined_t::hash() const {
  value_hasher h;
  h.begin(kUndefinedClass);
  return h;
}

value value_func_t::invoke(const func_args& args) const {
  // A copy of the pack with the function's name and the bound value in front.
  func_args call;
  call.name = name;
  call.ctx = args.ctx;
  call.args.reserve(args.args.size() + 1);
  // The bound value becomes the first argument: a function bound to x and called with (y) receives
  // (x, y). The caller's pack is left unchanged.
  if (bound) call.args.push_back(bound);
  call.args.insert(call.args.end(), args.args.begin(), args.args.end());
  if (!func_val) throw std::bad_function_call();
  return func_val(call);
}

value_hasher value_func_t::hash() const {
  value_hasher h;
  h.begin(kFuncClass);
  // Functions all feed the same data, which fits equals_impl: it accepts any two functions.
  h.feed_u64(0);
  return h;
}

std::string value_func_t::display() const {
  return "Function<" + name + ">(" + (bound ? bound->display() : std::string()) + ")";
}

bool value_func_t::equals_impl(const value_t& other) const { return other.kind() == value_kind::function; }

value_hasher value_kwarg_t::hash() const {
  // Starts from the hash state of the held value and mixes in the type and then the key, so an
  // argument does not hash like its bare value.
  value_hasher h = val->hash();
  value_hasher type_hash;
  type_hash.begin(kKwargClass);
  h.feed_u64(type_hash.finish());
  h.feed(key);
  return h;
}

bool value_kwarg_t::equals_impl(const value_t& other) const {
  const auto* kw = dynamic_cast<const value_kwarg_t*>(&other);
  // Compares the held pointers, so two arguments match only when they share one value object;
  // equal but separate values do not match.
  return kw != nullptr && kw->key == key && kw->val == val;
}

// ---- factories and output --------------------------------------------------

value make_array() { return std::make_shared<value_array_t>(); }
value make_bool(bool b) {
  // Built once and shared by all callers, so these instances must not be tagged or changed.
  static const value true_value = std::make_shared<value_bool_t>(true);
  static const value false_value = std::make_shared<value_bool_t>(false);
  return b ? true_value : false_value;
}
// Has to return a new instance each time, because convert sets a tag on the value it gets from
// here.
value make_float(double x) { return std::make_shared<value_float_t>(x); }
value make_int(std::int64_t i) {
  constexpr std::int64_t kFirst = -16;
  constexpr std::int64_t kLast = 1024;
  static const std::vector<value> small = [] {
    std::vector<value> values;
    for (std::int64_t v = kFirst; v <= kLast; ++v) values.push_back(std::make_shared<value_int_t>(v));
    return values;
  }();
  // The table starts at -16, so 5 is found at position 21. Numbers in the table are shared
  // instances; others are created per call.
  if (i >= kFirst && i <= kLast) return small[static_cast<std::size_t>(i - kFirst)];
  return std::make_shared<value_int_t>(i);
}
value make_none() {
  static const value none = std::make_shared<value_none_t>();
  return none;
}
value make_object() { return std::make_shared<value_object_t>(); }
value make_string() { return std::make_shared<value_string_t>(); }
value make_string(const string& s) { return std::make_shared<value_string_t>(s); }
value make_string(std::string text) { return std::make_shared<value_string_t>(std::move(text)); }
value make_tuple(std::vector<value> elements) { return std::make_shared<value_tuple_t>(std::move(elements)); }
value make_undefined(std::string hint) { return std::make_shared<value_undefined_t>(std::move(hint)); }
value make_pair_tuple(value a, value b) { return make_tuple({std::move(a), std::move(b)}); }

value copy_object(const value_t& source) {
  auto copy = std::make_shared<value_object_t>();
  // The copy is shallow: keys and values are shared with the source, and only the entry list is
  // new. Order is kept, and insert builds the index when the copy is large.
  for (const auto& entry : source.as_object()) copy->insert(entry.first, entry.second);
  return copy;
}

void append_output(const value& v, value_t& out) {
  if (is_string(v)) {
    // Strings join part by part, so their tags, offsets and input flags reach the output.
    out.str_val.append(v->str_val);
  } else if (v->is_numeric()) {
    // Numbers become plain text with tag 0 and no input flag, even if they came from the context.
    out.str_val.append(string::from_text(v->as_string().str(), 0, false));
  } else if (is_array(v)) {
    repr_depth_guard guard;
    // Gathering runs no template code, so the element list cannot change.
    for (const auto& element : v->array_val) append_output(element, out);
  }
}

value collect_output(const value& v) {
  // A new string value, so appending to it alters none of the gathered results.
  auto out = make_string();
  append_output(v, *out);
  return out;
}

}  // namespace drelix::jinja
