#include "serve/response_store.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace drelix::serve {
namespace {

bool add_overflows(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b;
}

}  // namespace

std::uint64_t estimate_message_bytes(const RequestMessage& message) {
  std::uint64_t bytes = 176 + message.tool_call_id.size() + message.reasoning.size();
  if (message.name) bytes += message.name->size();
  for (const ContentPart& part : message.content) {
    bytes += 176 + part.text.size() + part.type_label.size() + part.source.location.size() +
             part.source.media_type.size() + part.source.bytes.size();
  }
  for (const ToolCall& call : message.tool_calls) {
    bytes += 96 + call.id.size() + call.name.size() + call.arguments.size();
  }
  return bytes;
}

OpenAIResponseContextNode::OpenAIResponseContextNode(ContextNodePtr parent_node,
                                                     std::vector<RequestMessage> node_messages)
    : parent(std::move(parent_node)), messages(std::move(node_messages)) {
  own_bytes = 64;
  for (const RequestMessage& message : messages) own_bytes += estimate_message_bytes(message);
  const std::uint64_t parent_bytes = parent ? parent->total_bytes : 0;
  const std::uint64_t parent_messages = parent ? parent->total_messages : 0;
  if (add_overflows(own_bytes, parent_bytes)) {
    throw std::overflow_error("response context byte accounting overflowed");
  }
  if (add_overflows(messages.size(), parent_messages)) {
    throw std::overflow_error("response context turn accounting overflowed");
  }
  total_bytes = own_bytes + parent_bytes;
  total_messages = messages.size() + parent_messages;
}

OpenAIResponseContextNode::~OpenAIResponseContextNode() {
  ContextNodePtr next = std::move(parent);
  // A count of 1 means this loop holds the only reference, so no other
  // thread can copy the node while its parent is taken over.
  while (next && next.use_count() == 1) next = std::move(next->parent);
}

ContextNodePtr make_response_context(ContextNodePtr parent, std::vector<RequestMessage> input,
                                     std::vector<RequestMessage> output) {
  auto input_node = std::make_shared<const OpenAIResponseContextNode>(std::move(parent), std::move(input));
  return std::make_shared<const OpenAIResponseContextNode>(std::move(input_node), std::move(output));
}

}  // namespace drelix::serve
