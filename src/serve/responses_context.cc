/*
 * Builds the final message list of a request from the stored conversation, this turn's input and
 * the instructions, and throws an API error when they do not fit together. Control starts in
 * resolve_response_context, which looks up the previous response, copies its chain oldest first,
 * trims the replayed cache markers and only then appends the new input. The joined list goes
 * through the user query check and the pairing check before the instructions are put ahead of it.
 * That order matters: trimming later would also touch this turn's markers, and checking the input
 * alone would miss calls made in a stored turn.
 */
#include "serve/responses_context.h"

#include <unordered_map>
#include <utility>

#include "serve/api_error.h"
#include "serve/prompt_cache.h"

namespace drelix::serve {

void throw_invalid_input_value(const std::string& message) {
  throw_invalid_request(message, "input", "invalid_value");
}

void throw_invalid_tool_history(const std::string& message) {
  throw_invalid_request(message, "input", "invalid_tool_history");
}

void throw_previous_response_not_found(const std::string& id) {
  throw ApiException(ApiError{404, "invalid_request_error", "response '" + id + "' not found",
                              "previous_response_id", "response_not_found"});
}

std::vector<RequestMessage> collect_context_messages(const ContextNodePtr& node) {
  // The links run from newest to oldest, so they are gathered first and read backwards below. The
  // raw pointers hold for the whole call because node owns the newest link and each link owns its
  // parent.
  std::vector<const OpenAIResponseContextNode*> chain;
  for (const OpenAIResponseContextNode* at = node.get(); at != nullptr; at = at->parent.get()) {
    chain.push_back(at);
  }
  std::vector<RequestMessage> messages;
  // total_messages only sizes the buffer; the copied messages come from the walk itself. A null
  // node skips this and yields an empty list.
  if (node) messages.reserve(node->total_messages);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    messages.insert(messages.end(), (*it)->messages.begin(), (*it)->messages.end());
  }
  return messages;
}

RequestMessage make_instructions_message(std::string text) {
  RequestMessage message;
  message.role = MessageRole::Developer;
  ContentPart part;
  part.kind = ContentKind::Text;
  part.text = std::move(text);
  part.type_label = "input_text";
  message.content.push_back(std::move(part));
  return message;
}

// Works in two passes: the first collects the call ids of the whole history, the second moves
// messages over group by group. With calls [a, b] followed by outputs [b, a], the result is the
// assistant message, then a, then b.
std::vector<RequestMessage> check_function_call_pairing(std::vector<RequestMessage> history) {
  const std::size_t n = history.size();
  std::unordered_map<std::string, std::size_t> call_owner;
  for (std::size_t i = 0; i < n; ++i) {
    const RequestMessage& message = history[i];
    if (!message.tool_calls.empty()) {
      if (message.role != MessageRole::Assistant) {
        throw_invalid_tool_history("function calls must belong to an assistant Item");
      }
      for (const ToolCall& call : message.tool_calls) {
        if (call.id.empty()) throw_invalid_tool_history("function call_id must not be empty");
        // Ids must be unique across the joined history, not just within one message, so input that
        // resends a call already held by a stored turn is refused here.
        if (!call_owner.emplace(call.id, i).second) {
          throw_invalid_tool_history("duplicate function call_id '" + call.id + "'");
        }
      }
    }
    if (message.role == MessageRole::Tool && message.tool_call_id.empty()) {
      throw_invalid_tool_history("function_call_output call_id must not be empty");
    }
  }

  std::vector<RequestMessage> result;
  result.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    RequestMessage& message = history[i];
    // The inner loop below consumes the outputs that directly follow a call group, so an output
    // reached here has some other message, or nothing, before it.
    if (message.role == MessageRole::Tool) {
      throw_invalid_tool_history("function_call_output call_id '" + message.tool_call_id +
                                 "' does not immediately follow its assistant function_call");
    }
    if (message.tool_calls.empty()) {
      result.push_back(std::move(message));
      ++i;
      continue;
    }
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t k = 0; k < message.tool_calls.size(); ++k) {
      position.emplace(message.tool_calls[k].id, k);
    }
    std::vector<std::optional<RequestMessage>> slots(message.tool_calls.size());
    // Copied because the message is moved into result on the next line, while the names are still
    // needed to check the outputs.
    const std::vector<ToolCall> calls = message.tool_calls;
    result.push_back(std::move(message));
    std::size_t j = i + 1;
    std::size_t taken = 0;
    for (; j < n && history[j].role == MessageRole::Tool; ++j, ++taken) {
      RequestMessage& output = history[j];
      const std::string& id = output.tool_call_id;
      auto found = position.find(id);
      if (found == position.end()) {
        // The first pass saw every call, so an id found there belongs to another group, while an
        // id missing there was never called.
        if (call_owner.count(id) != 0) {
          throw_invalid_tool_history("function_call_output call_id '" + id +
                                     "' does not immediately follow its assistant call group");
        }
        throw_invalid_tool_history("function_call_output references unknown call_id '" + id + "'");
      }
      // An output without a name is matched by call_id alone.
      if (output.name && *output.name != calls[found->second].name) {
        throw_invalid_tool_history("function_call_output identity does not match call_id '" + id + "'");
      }
      if (slots[found->second]) {
        throw_invalid_tool_history("duplicate function_call_output for call_id '" + id + "'");
      }
      // id refers into output, so it must not be read after this move; the checks that quote it
      // come first.
      slots[found->second] = std::move(output);
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
      // Each accepted output fills its own slot, so taken equals the number of filled slots and
      // they must be the first ones. For calls [a, b], output [a] alone passes, but [b] alone
      // leaves slot 0 empty while 0 < 1 and is refused.
      if (slots[k].has_value() != (k < taken)) {
        throw_invalid_tool_history(
            "partial function results must cover a prefix of the assistant call group");
      }
    }
    for (std::size_t k = 0; k < taken; ++k) result.push_back(std::move(*slots[k]));
    i = j;
  }
  return result;
}

namespace {

bool has_user_query(const std::vector<RequestMessage>& history) {
  for (const RequestMessage& message : history) {
    if (message.role != MessageRole::User) continue;
    for (const ContentPart& part : message.content) {
      // An image or other non-text part counts as a query by itself; text counts only when it is
      // not empty.
      if (part.kind != ContentKind::Text || !part.text.empty()) return true;
    }
  }
  return false;
}

// A stored turn's request-level breakpoint marked the end of that turn's own
// prompt. Replayed, only the client's breakpoints of the stored turns stay:
// the conversation gets the markers it would get if it were sent whole.
void drop_request_level_breakpoints(std::vector<RequestMessage>& replayed) {
  constexpr std::uint8_t kClientBits = kEvidenceExplicit;
  const auto trim = [](std::optional<CacheBreakpoint>& breakpoint) {
    if (!breakpoint) return;
    breakpoint->evidence = static_cast<std::uint8_t>(breakpoint->evidence & kClientBits);
    // A marker left without evidence is removed entirely, so it does not remain as an empty entry.
    if (breakpoint->evidence == 0) breakpoint.reset();
  };
  for (RequestMessage& message : replayed) {
    for (ContentPart& part : message.content) trim(part.cache_breakpoint);
    trim(message.cache_breakpoint);
  }
}

}  // namespace

ResolvedResponsesRequest resolve_response_context(const OpenAIResponsesRequest& parsed,
                                                  ResponseStoreInterface& store,
                                                  const std::optional<std::string>& session_key_candidate,
                                                  bool store_result) {
  ResolvedResponsesRequest resolved;
  resolved.request = parsed.request;
  StoredResponsePtr previous;
  if (parsed.previous_response_id) {
    previous = store.find(*parsed.previous_response_id);
    if (!previous) throw_previous_response_not_found(*parsed.previous_response_id);
    resolved.previous_context = previous->context;
  }
  // A setting in the request wins over the stored one, and a change is reported only when there is
  // a previous response to differ from. Without one in the request, the stored setting carries on.
  if (parsed.request.preserve_thinking) {
    resolved.preserve_thinking_changed =
        previous && previous->preserve_thinking != parsed.request.preserve_thinking;
  } else if (previous) {
    resolved.request.preserve_thinking = previous->preserve_thinking;
  }

  std::vector<RequestMessage> history = collect_context_messages(resolved.previous_context);
  drop_request_level_breakpoints(history);
  history.insert(history.end(), parsed.input_messages.begin(), parsed.input_messages.end());
  if (!has_user_query(history)) {
    throw_invalid_input_value("input must provide a user query when no previous response contains one");
  }
  // Run on the joined history so that outputs in this input can answer calls that end the previous
  // turn.
  history = check_function_call_pairing(std::move(history));

  std::vector<RequestMessage>& messages = resolved.request.messages;
  if (parsed.instructions) messages.push_back(make_instructions_message(*parsed.instructions));
  messages.reserve(messages.size() + history.size());
  for (RequestMessage& message : history) messages.push_back(std::move(message));
  // The replayed turns' client breakpoints and this turn's together may pass
  // the frontend's limit; the latest ones are kept, as the finisher keeps
  // them for a conversation sent whole.
  keep_latest_cache_breakpoints(resolved.request);

  // A continued conversation keeps its first key even if this result is not stored. A new one
  // takes the candidate only when stored, and otherwise has no key.
  if (session_key_candidate) {
    if (previous) {
      resolved.session_key = previous->session_key;
    } else if (store_result) {
      resolved.session_key = *session_key_candidate;
    }
    resolved.cache_hints.session_key = resolved.session_key;
    resolved.cache_hints.retention = store_result ? 1 : 2;
    // The engine takes the session key into account only when this is set.
    resolved.cache_hints.publish = store_result;
  }
  return resolved;
}

}  // namespace drelix::serve
