// The template engine's dynamically typed values: a small class family held
// by shared pointer (jinja::value), with conversions, truthiness, string forms,
// equality, hashing and the object/array accessors. Values belong to one
// render and its thread; nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jinja/hasher.h"
#include "jinja/string.h"

namespace drelix::jinja {

struct value_t;
using value = std::shared_ptr<value_t>;
struct func_args;
class context;

using builtin_fn = std::function<value(const func_args&)>;
using builtin_table = std::map<std::string, builtin_fn>;

// Throws std::runtime_error(type_name + " " + message).
[[noreturn]] void raise_value_error(const value_t& v, const std::string& message);

// Object key hashing and equality; string_view lookups find string keys
// without building a key value.
struct value_key_hash {
  using is_transparent = void;
  std::size_t operator()(const value& key) const;
  std::size_t operator()(std::string_view text) const;
};
struct value_key_equal {
  using is_transparent = void;
  bool operator()(const value& a, const value& b) const;
  bool operator()(std::string_view a, const value& b) const;
  bool operator()(const value& a, std::string_view b) const { return (*this)(b, a); }
};

// The concrete class of a value, for cheap class tests.
enum class value_kind : std::uint8_t {
  integer, floating, string, boolean, array, tuple, object, none, undefined, function, kwarg
};

struct value_t {
  std::int64_t int_val = 0;
  double float_val = 0.0;
  string str_val;
  std::vector<value> array_val;
  std::vector<std::pair<value, value>> object_val;
  std::int32_t tag = 0;
  bool noted_mutation = false;  // already in the render's mutated-container list

  // Releases nested containers without recursion, so a value nested
  // arbitrarily deep (built by a template loop) cannot overflow the stack.
  virtual ~value_t();
  virtual value_kind kind() const = 0;
  virtual std::string type_name() const = 0;
  virtual std::int64_t as_int() const { raise_value_error(*this, "is not an int value"); }
  virtual double as_float() const { raise_value_error(*this, "is not a float value"); }
  virtual string as_string() const { return string(); }
  virtual bool as_bool() const { return false; }
  virtual std::vector<value>& as_array() { raise_value_error(*this, "is not an array value"); }
  const std::vector<value>& as_array() const { return const_cast<value_t*>(this)->as_array(); }
  virtual std::vector<std::pair<value, value>>& as_object() { raise_value_error(*this, "is not an object value"); }
  const std::vector<std::pair<value, value>>& as_object() const { return const_cast<value_t*>(this)->as_object(); }
  virtual value invoke(const func_args& args) const;
  virtual bool is_none() const { return false; }
  virtual bool is_undefined() const { return false; }
  virtual const builtin_table& get_builtins() const = 0;
  virtual bool contains(const value& key) const;
  virtual void insert(const value& key, const value& v);
  virtual value at_index(std::int64_t index) const;
  virtual value find_index(std::int64_t index) const;
  virtual value at_key(const std::string& key) const;
  virtual value get_key(const std::string& key, const value& fallback) const;
  virtual value at_key(const value& key) const;
  virtual value get_key(const value& key, const value& fallback) const;
  virtual bool is_numeric() const { return false; }
  virtual bool is_hashable() const { return true; }
  virtual bool is_immutable() const { return true; }
  virtual value_hasher hash() const = 0;
  bool equals(const value_t& other) const { return equals_impl(other); }
  bool differs(const value_t& other) const { return differs_impl(other); }
  virtual std::string display() const { return as_string().str(); }
  virtual bool equals_impl(const value_t& other) const = 0;
  virtual bool differs_impl(const value_t& other) const { return !equals_impl(other); }

  std::uint64_t hash_value() const { return hash().finish(); }
};

struct value_int_t final : value_t {
  value_kind kind() const override { return value_kind::integer; }
  explicit value_int_t(std::int64_t v);
  std::string type_name() const override { return "Integer"; }
  std::int64_t as_int() const override { return int_val; }
  double as_float() const override { return float_val; }
  string as_string() const override;
  bool as_bool() const override { return int_val != 0; }
  const builtin_table& get_builtins() const override;
  bool is_numeric() const override { return true; }
  value_hasher hash() const override;
  bool equals_impl(const value_t& other) const override;
  bool differs_impl(const value_t& other) const override;
};

struct value_float_t final : value_t {
  value_kind kind() const override { return value_kind::floating; }
  explicit value_float_t(double v);
  std::shared_ptr<value_int_t> int_twin;
  std::string type_name() const override { return "Float"; }
  std::int64_t as_int() const override { return int_val; }
  double as_float() const override { return float_val; }
  string as_string() const override;
  bool as_bool() const override { return float_val != 0.0; }
  const builtin_table& get_builtins() const override;
  bool is_numeric() const override { return true; }
  value_hasher hash() const override;
  bool equals_impl(const value_t& other) const override;
  bool differs_impl(const value_t& other) const override;
};

struct value_bool_t final : value_t {
  value_kind kind() const override { return value_kind::boolean; }
  explicit value_bool_t(bool v);
  std::shared_ptr<value_int_t> int_twin;
  std::string type_name() const override { return "Bool"; }
  std::int64_t as_int() const override { return int_val; }
  double as_float() const override { return float_val; }
  string as_string() const override;
  bool as_bool() const override { return int_val != 0; }
  const builtin_table& get_builtins() const override;
  bool is_numeric() const override { return true; }
  value_hasher hash() const override { return int_twin->hash(); }
  bool equals_impl(const value_t& other) const override;
  bool differs_impl(const value_t& other) const override;
};

struct value_string_t final : value_t {
  value_kind kind() const override { return value_kind::string; }
  value_string_t() = default;
  explicit value_string_t(string s) { str_val = std::move(s); }
  explicit value_string_t(std::string text) { str_val = string::from_text(std::move(text), 0, false); }
  std::string type_name() const override { return "String"; }
  string as_string() const override { return str_val; }
  bool as_bool() const override { return !str_val.empty(); }
  const builtin_table& get_builtins() const override;
  value_hasher hash() const override;
  bool equals_impl(const value_t& other) const override;
};

struct value_array_t : value_t {
  value_kind kind() const override { return value_kind::array; }
  std::string type_name() const override { return "Array"; }
  string as_string() const override;
  bool as_bool() const override { return !array_val.empty(); }
  std::vector<value>& as_array() override { return array_val; }
  const builtin_table& get_builtins() const override;
  value at_index(std::int64_t index) const override;
  value find_index(std::int64_t index) const override;
  bool is_hashable() const override;
  bool is_immutable() const override { return false; }
  value_hasher hash() const override;
  bool equals_impl(const value_t& other) const override;

  // Throws "Attempting to modify immutable type" on a tuple.
  void push_back(const value& v);
  value pop(std::int64_t index);
};

struct value_tuple_t final : value_array_t {
  value_kind kind() const override { return value_kind::tuple; }
  value_tuple_t() = default;
  explicit value_tuple_t(std::vector<value> elements) { array_val = std::move(elements); }
  std::string type_name() const override { return "Tuple"; }
  string as_string() const override;
  bool is_immutable() const override { return true; }
  value_hasher hash() const override;
};

struct value_object_t final : value_t {
  value_kind kind() const override { return value_kind::object; }
  // Key -> position in object_val; built only once the object holds more
  // than kIndexThreshold entries (smaller objects are searched linearly).
  std::unordered_map<value, std::size_t, value_key_hash, value_key_equal> index;
  static constexpr std::size_t kIndexThreshold = 32;
  bool has_builtins = true;

  // The value under a plain string key, or null; never allocates.
  const value* find_text(std::string_view key) const;
  // Rebuilds the index after object_val was reordered.
  void reindex();

 private:
  // Position of a key (which must be hashable), or object_val.size().
  std::size_t position_of(const value& key) const;

 public:

  std::string type_name() const override { return "Object"; }
  string as_string() const override;
  bool as_bool() const override { return !object_val.empty(); }
  std::vector<std::pair<value, value>>& as_object() override { return object_val; }
  const builtin_table& get_builtins() const override;
  bool contains(const value& key) const override;
  void insert(const value& key, const value& v) override;
  using value_t::insert;
  void insert(const std::string& key, const value& v);
  value at_key(const std::string& key) const override;
  value get_key(const std::string& key, const value& fallback) const override;
  value at_key(const value& key) const override;
  value get_key(const value& key, const value& fallback) const override;
  bool is_hashable() const override;
  bool is_immutable() const override { return false; }
  value_hasher hash() const override;
  bool equals_impl(const value_t& other) const override;
};

struct value_none_t final : value_t {
  value_kind kind() const override { return value_kind::none; }
  std::string type_name() const override { return "None"; }
  string as_string() const override;
  bool is_none() const override { return true; }
  const builtin_table& get_builtins() const override;
  value_hasher hash() const override;
  std::string display() const override { return type_name(); }
  bool equals_impl(const value_t& other) const override;
};

struct value_undefined_t final : value_t {
  value_kind kind() const override { return value_kind::undefined; }
  value_undefined_t() = default;
  explicit value_undefined_t(std::string h) : hint(std::move(h)) {}
  std::string hint;
  std::string type_name() const override {
    return hint.empty() ? "Undefined" : "Undefined (hint: '" + hint + "')";
  }
  bool is_undefined() const override { return true; }
  const builtin_table& get_builtins() const override;
  bool is_hashable() const override { return false; }
  value_hasher hash() const override;
  std::string display() const override { return type_name(); }
  bool equals_impl(const value_t& other) const override { return other.is_undefined(); }
};

struct value_func_t final : value_t {
  value_kind kind() const override { return value_kind::function; }
  value_func_t(std::string n, builtin_fn fn) : name(std::move(n)), func_val(std::move(fn)) {}
  value_func_t(std::string n, builtin_fn fn, value b)
      : name(std::move(n)), func_val(std::move(fn)), bound(std::move(b)) {}
  std::string name;
  // The callable; only function values carry one (kept here rather than in
  // every value to keep values small).
  builtin_fn func_val;
  value bound;
  std::string type_name() const override { return "Function"; }
  string as_string() const override { raise_value_error(*this, "is not a string value"); }
  bool as_bool() const override { raise_value_error(*this, "is not a bool value"); }
  value invoke(const func_args& args) const override;
  const builtin_table& get_builtins() const override { raise_value_error(*this, "has no builtins"); }
  bool is_hashable() const override { return false; }
  value_hasher hash() const override;
  std::string display() const override;
  bool equals_impl(const value_t& other) const override;
};

struct value_kwarg_t final : value_t {
  value_kind kind() const override { return value_kind::kwarg; }
  value_kwarg_t(std::string k, value v) : key(std::move(k)), val(std::move(v)) {}
  std::string key;
  value val;
  std::string type_name() const override { return "KwArg"; }
  string as_string() const override { raise_value_error(*this, "is not a string value"); }
  bool as_bool() const override { raise_value_error(*this, "is not a bool value"); }
  const builtin_table& get_builtins() const override { raise_value_error(*this, "has no builtins"); }
  value_hasher hash() const override;
  std::string display() const override { return type_name(); }
  bool equals_impl(const value_t& other) const override;
};

// Factories. Booleans, none and small integers are immutable and shared;
// code that sets a value's tag must create its own instance.
value make_array();
value make_bool(bool b);
value make_float(double x);
value make_int(std::int64_t i);
value make_none();
value make_object();
value make_string();
value make_string(const string& s);
value make_string(std::string text);
value make_tuple(std::vector<value> elements);
value make_undefined(std::string hint = {});
value make_pair_tuple(value a, value b);
value copy_object(const value_t& source);

// Class tests (a tuple is an array).
inline bool is_array(const value& v) {
  const auto k = v->kind();
  return k == value_kind::array || k == value_kind::tuple;
}
inline bool is_tuple(const value& v) { return v->kind() == value_kind::tuple; }
inline bool is_string(const value& v) { return v->kind() == value_kind::string; }
inline bool is_object(const value& v) { return v->kind() == value_kind::object; }
inline bool is_int(const value& v) { return v->kind() == value_kind::integer; }
inline bool is_float(const value& v) { return v->kind() == value_kind::floating; }
inline bool is_bool(const value& v) { return v->kind() == value_kind::boolean; }
inline bool is_func(const value& v) { return v->kind() == value_kind::function; }
inline bool is_kwarg(const value& v) { return v->kind() == value_kind::kwarg; }

// Template code that puts a value into an existing array or object (append,
// member assignment) can make it contain itself, which reference counting
// never frees. While a mutation_scope is open on this thread, such containers
// are noted, and closing the scope (at the end of a render, when no other
// value of the render is left) empties those still alive, freeing the cycles.
void note_mutation(const value& container);
class mutation_scope {
 public:
  mutation_scope();
  ~mutation_scope();
  mutation_scope(const mutation_scope&) = delete;
  mutation_scope& operator=(const mutation_scope&) = delete;

 private:
  std::vector<std::weak_ptr<value_t>> mutated_;
  std::vector<std::weak_ptr<value_t>>* outer_;
};

// Output gathering of statement results.
void append_output(const value& v, value_t& out);
value collect_output(const value& v);

// Converts a double to int64 by truncation; NaN gives 0, values outside the
// range saturate (the engine never relies on undefined conversions).
std::int64_t saturating_double_to_int(double x);

}  // namespace drelix::jinja
