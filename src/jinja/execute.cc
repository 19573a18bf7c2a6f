/*
 * Runs template nodes and turns their failures into errors that name the failing node. Every node
 * goes through statement::execute, which calls the hook, checks the nesting depth and dispatches
 * to execute_impl. Bodies run through execute_statements, which joins the results into one string.
 * Break and continue travel as exceptions through the same path and must leave it unchanged.
 */
#include "jinja/execute.h"

#include <stdexcept>

#include "jinja/builtins.h"
#include "jinja/exceptions.h"
#include "jinja/func_args.h"
#include "jinja/limits.h"

namespace drelix::jinja {
namespace {

// One counter per thread, so nested scopes count toward the same limit without passing it through
// the context.
int& execution_depth() {
  thread_local int depth = 0;
  return depth;
}

// Ties the count to a C++ scope, so it is restored on a normal return and also when an exception
// unwinds.
class execution_depth_guard {
 public:
  execution_depth_guard() { ++execution_depth(); }
  ~execution_depth_guard() { --execution_depth(); }
  execution_depth_guard(const execution_depth_guard&) = delete;
  execution_depth_guard& operator=(const execution_depth_guard&) = delete;
};

std::string decorate(const statement& node, const context& ctx, const char* what) {
  const std::string& source = *ctx.source;
  // An empty source offers no text to excerpt, so only the raw position is reported. The source
  // pointer itself must be set.
  if (!source.empty()) {
    return "\n------------\nWhile executing " + node.type_name() + " at " + source_line_column(source, node.pos) +
           " in source:\n" + source_excerpt(source, node.pos, 40) + "\nError: " + what;
  }
  return "\nError executing " + node.type_name() + " at position " + std::to_string(node.pos) + ": " + what;
}

}  // namespace

std::vector<const statement*> one(const statement* node) { return {node}; }

// The pointers are borrowed: the nodes stay owned by the tree and must outlive the returned list.
std::vector<const statement*> list(const statements& nodes) {
  std::vector<const statement*> result;
  for (const auto& node : nodes) result.push_back(node.get());
  return result;
}

std::vector<const statement*> list(const expressions& nodes) {
  std::vector<const statement*> result;
  for (const auto& node : nodes) result.push_back(node.get());
  return result;
}

// Reports this node and its named children without descending itself. The visitor must be set,
// since calling an empty std::function throws.
void statement::visit_children(context& ctx) const {
  const named_children named = children();
  ctx.visitor(is_leaf(), this, named);
}

value statement::execute(context& ctx) const {
  // Runs before the try block, so an exception from the hook is not decorated with this node,
  // though an enclosing node's execute can still catch it.
  if (ctx.execute_hook) ctx.execute_hook();
  try {
    execution_depth_guard guard;
    // The guard has already counted this node, so exactly kMaxExecutionDepth levels are allowed
    // and the next one throws. Throwing inside the try block gives the error a source position.
    if (execution_depth() > kMaxExecutionDepth) {
      throw std::runtime_error("Template execution nesting exceeds " + std::to_string(kMaxExecutionDepth) +
                               " levels");
    }
    return execute_impl(ctx);
  } catch (const continue_statement::signal&) {
    throw;
  } catch (const break_statement::signal&) {
    throw;
  } catch (const rethrown_exception&) {
    // Already decorated by a node further in. Passing it on keeps the innermost position, where
    // the handler below would wrap the message again at each level.
    throw;
  } catch (const not_implemented_exception&) {
    throw;
  } catch (const std::exception& e) {
    throw rethrown_exception(decorate(*this, ctx, e.what()));
  }
}

std::string source_line_column(const std::string& source, std::uint64_t pos) {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  for (std::uint64_t i = 0; i < pos && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

void gather(const value& v, value_t& out) { append_output(v, out); }

value execute_statements(const statements& body, context& ctx) {
  // Gathering each result as it arrives gives the same text as gathering
  // the list of results at the end (gathering runs no template code).
  if (body.size() == 1) {
    // A lone statement that yields a string is returned directly, which saves building a second
    // string. Other results still become text, so callers always get a string.
    value only = body[0]->execute(ctx);
    if (is_string(only)) return only;  // strings are immutable: no copy needed
    auto out = make_string();
    gather(only, *out);
    return out;
  }
  auto out = make_string();
  for (const auto& node : body) gather(node->execute(ctx), *out);
  return out;
}

// ---- statements ------------------------------------------------------------

value program::execute_impl(context&) const {
  throw std::runtime_error("Cannot execute program directly, use jinja::runtime instead");
}

value output_statement::execute_impl(context& ctx) const {
  value result = expr->execute(ctx);
  // A string is its own string form; values are immutable, so no copy is needed.
  if (is_string(result)) return result;
  return make_string(result->as_string());
}

value if_statement::execute_impl(context& ctx) const {
  const bool taken = test->execute(ctx)->as_bool();
  const statements& branch = taken ? body : alternate;
  if (branch.empty()) return make_string();
  return execute_statements(branch, ctx);
}

value set_statement::execute_impl(context& ctx) const {
  // Without a value expression this is the block form, and the text of the body is assigned. The
  // value is complete before any target is bound, so "a, b = b, a" swaps the two.
  const value v = val ? val->execute(ctx) : execute_statements(body, ctx);
  if (const auto* name = dynamic_cast<const identifier*>(assignee.get())) {
    ctx.set(name->name, v);
  } else if (const auto* tuple = dynamic_cast<const tuple_literal*>(assignee.get())) {
    if (!is_array(v)) throw std::runtime_error("Cannot unpack non-iterable type in set: " + v->type_name());
    const auto& elements = v->as_array();
    // The counts must match exactly: two names accept neither one item nor three. The loop below
    // relies on this when it indexes elements.
    if (elements.size() < tuple->elements.size()) throw std::runtime_error("Too few items to unpack in set");
    if (elements.size() > tuple->elements.size()) throw std::runtime_error("Too many items to unpack in set");
    for (std::size_t i = 0; i < tuple->elements.size(); ++i) {
      const auto* target = dynamic_cast<const identifier*>(tuple->elements[i].get());
      if (target == nullptr) {
        throw std::runtime_error("Cannot unpack to non-identifier in set: " + tuple->elements[i]->type_name());
      }
      ctx.set(target->name, elements[i]);
    }
  } else if (const auto* member = dynamic_cast<const member_expression*>(assignee.get())) {
    if (member->computed) throw std::runtime_error("Cannot assign to computed member");
    // The property is not executed; its identifier name serves as the key. Only the object to its
    // left is evaluated.
    const auto* property = dynamic_cast<const identifier*>(member->property.get());
    if (property == nullptr) throw std::runtime_error("Cannot assign to member with non-identifier property");
    const value object = member->object->execute(ctx);
    if (!is_object(object)) throw std::runtime_error("Cannot assign to member of non-object");
    object->insert(make_string(property->name), v);
    note_mutation(object);
  } else {
    throw std::runtime_error("Invalid LHS inside assignment expression: " + assignee->type_name());
  }
  return make_undefined();
}

value filter_statement::execute_impl(context& ctx) const {
  // The body is rendered to one string first, so the filter sees the whole text and not the
  // separate results.
  return apply_filter(execute_statements(body, ctx), *filter, ctx);
}

value noop_statement::execute_impl(context&) const { return make_undefined(); }
value comment_statement::execute_impl(context&) const { return make_undefined(); }
value blank_expression::execute_impl(context&) const { return make_undefined(); }
// The signal unwinds through the enclosing nodes until the nearest for_statement catches it;
// continue works the same way.
value break_statement::execute_impl(context&) const { throw break_statement::signal(); }
value continue_statement::execute_impl(context&) const { throw continue_statement::signal(); }

// A slice has no value of its own, so executing one directly is an error that statement::execute
// decorates.
value slice_expression::execute_impl(context&) const {
  throw std::runtime_error("must be handled by MemberExpression");
}

value spread_expression::execute_impl(context&) const { throw std::runtime_error("cannot exec " + type_name()); }

// The call statement keeps ownership; the pointer is valid only as long as the statement is.
const statement* call_statement::call_node() const { return call.get(); }

}  // namespace drelix::jinja
