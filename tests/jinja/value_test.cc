/*
 * Checks the runtime values directly, without parsing or rendering a template: number coercion and
 * hashing, text forms, container rules, output flattening and argument packs. Most failures are
 * compared by their message text, captured through one helper, so changing the wording of an error
 * breaks these cases. Containers are held by shared pointers, so a case that puts one inside
 * itself has to break the cycle before it ends.
 */
#include "jinja/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "jinja/exceptions.h"
#include "jinja/func_args.h"
#include "jinja/json.h"

namespace drelix::jinja {
namespace {

// Returns a marker text when the call does not throw, so a missing error shows up as an ordinary
// mismatch. Exceptions not derived from std::exception pass through.
template <typename Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Values, NumbersEqualAndHashAcrossClasses) {
  // 2^53 + 1 has no exact double, and its float side is set to infinity. Equality must therefore
  // compare the integers: by float value, 2^53 + 1 and 2^53 + 3 would both be infinity and count
  // as equal.
  const auto big1 = make_int((1LL << 53) + 1);
  EXPECT_TRUE(std::isinf(big1->float_val));
  EXPECT_TRUE(big1->equals(*make_int((1LL << 53) + 1)));
  EXPECT_FALSE(big1->equals(*make_int((1LL << 53) + 3)));
  EXPECT_TRUE(make_float(2.0)->equals(*make_int(2)));
  // Equal values need equal hashes, or a hashed lookup with 2.0 would miss an entry stored under
  // 2.
  EXPECT_EQ(make_float(2.0)->hash_value(), make_int(2)->hash_value());
  EXPECT_TRUE(make_bool(true)->equals(*make_int(1)));
  EXPECT_EQ(make_bool(true)->hash_value(), make_int(1)->hash_value());
  EXPECT_EQ(make_float(2.5)->int_val, 2);
  // The integer side of 2.5 is truncated to 2, so comparing integer sides alone would wrongly
  // report a match.
  EXPECT_FALSE(make_float(2.5)->equals(*make_int(2)));
  const auto nan = make_float(std::nan(""));
  EXPECT_TRUE(nan->as_bool());
  EXPECT_FALSE(nan->equals(*nan));
  EXPECT_EQ(nan->int_val, 0);
  EXPECT_EQ(make_float(INFINITY)->int_val, 0);
  // Infinity and NaN give 0, but a finite value beyond the integer range gives the minimum.
  EXPECT_EQ(make_float(1e300)->int_val, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(make_int(std::numeric_limits<std::int64_t>::max())->float_val, INFINITY);
}

TEST(Values, StringForms) {
  auto array = make_array();
  array->array_val = {make_int(1), make_string("it's"), make_string("x")};
  const auto form = array->as_string();
  ASSERT_EQ(form.parts().size(), 1u);
  EXPECT_TRUE(form.parts()[0].input);
  // Text containing an apostrophe switches to double quotes, as in Python's repr.
  EXPECT_EQ(form.str(), "[1, \"it's\", 'x']");
  EXPECT_EQ(make_tuple({make_int(1)})->as_string().str(), "(1,)");
  EXPECT_EQ(make_float(1.0)->as_string().str(), "1.0");
  EXPECT_EQ(make_float(std::nan(""))->as_string().str(), "nan");
  EXPECT_EQ(make_float(-INFINITY)->as_string().str(), "-inf");
  EXPECT_EQ(make_undefined("x")->as_string().parts().size(), 0u);
  // A list that contains itself fails instead of recursing without end.
  auto self = make_array();
  self->array_val.push_back(self);
  EXPECT_NE(message_of([&] { self->as_string(); }).find("Value nesting exceeds"), std::string::npos);
  // The array owns a pointer to itself; without this its reference count would never reach zero.
  self->array_val.clear();
}

TEST(Values, ObjectsKeepInsertionOrderAndCheckKeys) {
  auto object = make_object();
  object->insert(make_string("b"), make_int(1));
  object->insert(make_string("a"), make_int(2));
  // Inserting an existing key replaces the value in place: "b" stays first and now holds 3.
  object->insert(make_string("b"), make_int(3));
  ASSERT_EQ(object->object_val.size(), 2u);
  EXPECT_EQ(object->object_val[0].first->str_val.str(), "b");
  EXPECT_EQ(object->object_val[0].second->int_val, 3);
  EXPECT_EQ(message_of([&] { object->insert(make_array(), make_int(1)); }), "Object key of unhashable type: Array");
  object->insert(make_tuple({make_string("x"), make_string("y")}), make_int(4));
  // The string occurs inside the tuple key, but that does not make it a key itself.
  EXPECT_EQ(message_of([&] { object->at_key(make_string("x")); }), "Key 'x' not found in value of type Object");
  EXPECT_TRUE(object->contains(make_float(1.0)) == false);
  const auto copy = copy_object(*object);
  copy->insert(make_string("z"), make_int(0));
  EXPECT_EQ(object->object_val.size(), 3u);
}

TEST(Values, ArraysEqualityAndIndexing) {
  auto inner1 = make_array();
  inner1->array_val.push_back(make_int(1));
  auto inner2 = make_array();
  inner2->array_val.push_back(make_int(1));
  EXPECT_TRUE(inner1->equals(*inner2));
  auto outer1 = make_array();
  outer1->array_val.push_back(inner1);
  // Nested arrays never match here, so this one is unequal even to itself, while the flat arrays
  // above compare by element.
  EXPECT_FALSE(outer1->equals(*outer1));
  EXPECT_FALSE(inner1->equals(*make_tuple({make_int(1)})));
  auto empty = make_array();
  EXPECT_EQ(message_of([&] { empty->at_index(-1); }), "Index -1 out of bounds for array of size 0");
  EXPECT_EQ(empty->find_index(-1), nullptr);
  auto three = make_array();
  three->array_val = {make_int(1), make_int(2), make_int(3)};
  // The message shows the index after the size is added: -5 + 3 = -2. With an empty array, -1
  // stays -1.
  EXPECT_EQ(message_of([&] { three->at_index(-5); }), "Index -2 out of bounds for array of size 3");
  EXPECT_EQ(static_cast<value_array_t&>(*three).pop(-1)->int_val, 3);
  // A tuple can be cast to the array type, so immutability is enforced at run time by the throw.
  EXPECT_EQ(message_of([&] { static_cast<value_array_t&>(*make_tuple({})).push_back(make_int(1)); }),
            "Attempting to modify immutable type");
}

TEST(Values, ConversionErrorsNameTheType) {
  EXPECT_EQ(message_of([] { make_string("x")->as_int(); }), "String is not an int value");
  EXPECT_EQ(message_of([] { make_float(1.0)->as_array(); }), "Float is not an array value");
  const auto f = std::make_shared<value_func_t>("f", builtin_fn{});
  EXPECT_EQ(message_of([&] { f->as_bool(); }), "Function is not a bool value");
  EXPECT_EQ(message_of([&] { f->get_builtins(); }), "Function has no builtins");
  // The function was built around an empty callable, so invoking it raises the standard library's
  // own exception.
  EXPECT_THROW(f->invoke(func_args{}), std::bad_function_call);
  EXPECT_EQ(make_undefined()->type_name(), "Undefined");
}

TEST(Values, OutputCollection) {
  auto nested = make_array();
  auto inner = make_array();
  inner->array_val = {make_string("a"), make_bool(true)};
  nested->array_val = {make_none(), make_object(), make_undefined(), inner, make_string("b"), make_float(0.5)};
  // None, the object and the undefined value add nothing, and the inner array is flattened in
  // place: "a", "True", "b", "0.5".
  EXPECT_EQ(collect_output(nested)->str_val.str(), "aTrueb0.5");
}

TEST(Values, ArgumentPack) {
  func_args args;
  args.name = "f";
  args.push_back(make_undefined());
  args.push_back(std::make_shared<value_kwarg_t>("boolean", make_bool(true)));
  EXPECT_EQ(args.count(), 2u);
  // Keyword arguments occupy a position too, so index 1 returns the wrapper itself.
  EXPECT_TRUE(is_kwarg(args.get_pos_or(1, make_string())));
  // Positions count from zero, so asking for index 3 requires four arguments.
  EXPECT_EQ(message_of([&] { args.get_pos(3); }), "Function 'f' expected at least 4 arguments, got 2");
  EXPECT_EQ(message_of([&] { args.ensure_count(4, 4); }), "Function 'f' expected between 4 and 4 arguments, got 2");
  func_args sep;
  sep.push_back(make_string("s"));
  sep.push_back(std::make_shared<value_kwarg_t>("sep", make_undefined()));
  sep.push_back(make_string(" "));
  // A keyword passed as undefined still counts as given and wins over the positional lookup.
  EXPECT_TRUE(sep.get_kwarg_or_pos("sep", 1)->is_undefined());
  EXPECT_STREQ(raised_exception("abc").what(), "abc");
  EXPECT_STREQ(not_implemented_exception("").what(), "NotImplemented: ");
}

}  // namespace
}  // namespace drelix::jinja
