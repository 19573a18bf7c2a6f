/*
 * Turns parsed Anthropic turns into the flat message list of a generation request. Merging has to
 * run before the pairing check, which looks for all the results of an assistant's calls in the one
 * turn after it; results split over two user turns would be reported as missing. The pairing check
 * also reorders blocks in place, and emitting relies on that order, as it writes tool results out
 * in the sequence it finds them.
 */
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "serve/anthropic_tools.h"

namespace drelix::serve {
namespace {

bool is_tool_result(const UserBlock& block) { return std::holds_alternative<ToolResultBlock>(block); }

// Tool messages are left out, so parallel results stay separate messages, each with its own
// tool_call_id.
bool mergeable(MessageRole role) { return role == MessageRole::User || role == MessageRole::Assistant; }

}  // namespace

void merge_request_message(RequestMessage& target, RequestMessage message) {
  // A breakpoint on the message marks its end. Before more parts are added it moves to the last
  // old part, so it keeps its place: joining "A" with a breakpoint and "B" without one leaves it
  // on part "A".
  if (target.cache_breakpoint && !target.content.empty()) {
    target.content.back().cache_breakpoint = target.cache_breakpoint;
    target.cache_breakpoint.reset();
  }
  for (ContentPart& part : message.content) target.content.push_back(std::move(part));
  for (ToolCall& call : message.tool_calls) target.tool_calls.push_back(std::move(call));
  // The two reasoning texts are joined with no separator.
  target.reasoning += message.reasoning;
  // The incoming message now forms the end, so its breakpoint, or the lack of one, becomes the
  // target's.
  target.cache_breakpoint = message.cache_breakpoint;
}

void append_request_message(std::vector<RequestMessage>& messages, RequestMessage message) {
  if (!messages.empty() && messages.back().role == message.role && mergeable(message.role)) {
    merge_request_message(messages.back(), std::move(message));
  } else {
    messages.push_back(std::move(message));
  }
}

std::vector<AnthropicTurn> merge_consecutive_turns(std::vector<AnthropicTurn> turns) {
  std::vector<AnthropicTurn> merged;
  merged.reserve(turns.size());
  for (AnthropicTurn& turn : turns) {
    if (!merged.empty() && merged.back().role == turn.role && mergeable(turn.role)) {
      AnthropicTurn& previous = merged.back();
      // User turns hold their content in blocks, while assistant turns hold it in message, so each
      // needs its own way of merging.
      if (turn.role == MessageRole::User) {
        for (UserBlock& block : turn.blocks) previous.blocks.push_back(std::move(block));
      } else {
        merge_request_message(previous.message, std::move(turn.message));
      }
      continue;
    }
    merged.push_back(std::move(turn));
  }
  return merged;
}

// Works in three passes: check each turn alone, match calls with the results in the next turn,
// then look for results that no call claimed. Throws on the first violation, by which time earlier
// turns may already be reordered.
void check_tool_result_pairing(std::vector<AnthropicTurn>& turns) {
  // The first pass makes results come first in their turn, so a count is also the index of the
  // first other block. The matching pass depends on this when it reads blocks below the count as
  // results.
  std::vector<std::size_t> result_counts(turns.size(), 0);
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const AnthropicTurn& turn = turns[t];
    // Starts empty for each turn, so an id may appear again in a later turn but not twice in the
    // same one.
    std::set<std::string> seen;
    if (turn.role == MessageRole::User) {
      bool other_seen = false;
      for (const UserBlock& block : turn.blocks) {
        if (!is_tool_result(block)) {
          other_seen = true;
          continue;
        }
        if (other_seen) {
          throw_invalid_anthropic_history(
              "tool_result blocks must precede all text and image blocks in a user message");
        }
        const std::string& id = std::get<ToolResultBlock>(block).tool_use_id;
        if (!seen.insert(id).second) {
          throw_invalid_anthropic_history("duplicate tool_result for tool_use id '" + id + "'");
        }
        ++result_counts[t];
      }
    } else if (turn.role == MessageRole::Assistant) {
      for (const ToolCall& call : turn.message.tool_calls) {
        if (!seen.insert(call.id).second) {
          throw_invalid_anthropic_history("duplicate tool_use id '" + call.id + "' in one assistant message");
        }
      }
    }
  }

  std::vector<bool> paired(turns.size(), false);
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const std::vector<ToolCall>& calls = turns[t].message.tool_calls;
    if (turns[t].role != MessageRole::Assistant || calls.empty()) continue;
    // The size test guards the access to the next turn. It also refuses a history that ends with
    // unanswered tool calls.
    if (t + 1 >= turns.size() || turns[t + 1].role != MessageRole::User) {
      throw_invalid_anthropic_history("tool_result for visible tool_use id '" + calls.front().id +
                                      "' must immediately follow its assistant message");
    }
    std::vector<UserBlock>& blocks = turns[t + 1].blocks;
    const std::size_t results = result_counts[t + 1];
    // Ids are unique on both sides (checked above); the maps keep long
    // call lists linear.
    std::unordered_map<std::string_view, std::size_t> call_index;
    // The keys are views into the ids of this assistant turn, which stays unchanged while only the
    // blocks of the next turn are moved.
    for (std::size_t k = 0; k < calls.size(); ++k) call_index.emplace(calls[k].id, k);
    std::vector<std::optional<std::size_t>> result_of_call(calls.size());
    for (std::size_t b = 0; b < results; ++b) {
      const std::string& id = std::get<ToolResultBlock>(blocks[b]).tool_use_id;
      const auto found = call_index.find(id);
      if (found == call_index.end())
        throw_invalid_anthropic_history("unknown tool_result id '" + id +
                                        "' after visible assistant tool_use");
      result_of_call[found->second] = b;
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
      // Has to finish before the rebuild, which dereferences every entry.
      if (!result_of_call[k]) {
        throw_invalid_anthropic_history("missing tool_result for visible tool_use id '" + calls[k].id + "'");
      }
    }
    std::vector<UserBlock> rebuilt;
    rebuilt.reserve(blocks.size());
    // For calls a, b and blocks [result b, result a, text], result_of_call is [1, 0] and the
    // rebuilt turn is [result a, result b, text].
    for (const std::optional<std::size_t>& b : result_of_call) rebuilt.push_back(std::move(blocks[*b]));
    for (std::size_t b = results; b < blocks.size(); ++b) rebuilt.push_back(std::move(blocks[b]));
    blocks = std::move(rebuilt);
    // Records that these results were claimed, so the last pass does not report them.
    paired[t + 1] = true;
  }

  for (std::size_t t = 1; t < turns.size(); ++t) {
    if (turns[t].role == MessageRole::User && result_counts[t] > 0 && !paired[t]) {
      throw_invalid_anthropic_history("tool_result id '" +
                                      std::get<ToolResultBlock>(turns[t].blocks.front()).tool_use_id +
                                      "' does not immediately follow a visible assistant tool_use");
    }
  }
}

void emit_anthropic_messages(std::vector<AnthropicTurn> turns, GenerationRequest& request) {
  for (AnthropicTurn& turn : turns) {
    if (turn.role != MessageRole::User) {
      append_request_message(request.messages, std::move(turn.message));
      continue;
    }
    RequestMessage user;
    user.role = MessageRole::User;
    for (UserBlock& block : turn.blocks) {
      if (auto* result = std::get_if<ToolResultBlock>(&block)) {
        RequestMessage tool;
        tool.role = MessageRole::Tool;
        tool.tool_call_id = std::move(result->tool_use_id);
        tool.content = std::move(result->content);
        tool.tool_error = result->is_error;
        if (result->cache_ttl)
          tool.cache_breakpoint = CacheBreakpoint{0, kEvidenceExplicit, *result->cache_ttl};
        // Pushed at once, while text and images are gathered in user and added after the loop.
        // Tool results therefore precede the rest of their turn.
        request.messages.push_back(std::move(tool));
      } else {
        user.content.push_back(std::move(std::get<ContentPart>(block)));
      }
    }
    // A turn made only of tool results adds no empty user message, but a turn that had no blocks
    // at all is kept as one.
    if (!user.content.empty() || turn.blocks.empty()) {
      append_request_message(request.messages, std::move(user));
    }
  }
}

}  // namespace drelix::serve
