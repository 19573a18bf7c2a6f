/*
 * Turns one generation into numbered SSE frames and keeps the state needed to render a final
 * object that agrees with them. The calls run in a fixed order: created() once, then any number of
 * deltas, then finish(), then terminal(); a call its guard flags do not allow throws
 * std::logic_error. Frames are built through next_event(), which hands out sequence numbers, so
 * the caller must send them in the order they were returned. Reasoning, message and function call
 * items share one output index counter, and whichever item opens first gets the lower index.
 * finish() passes the ids and the order used on the stream to the renderer.
 */
#include "serve/responses_stream.h"

#include <stdexcept>
#include <utility>

#include "serve/identifiers.h"

namespace drelix::serve {

namespace {

using Frames = std::vector<std::string>;

// Used with empty text when the part is added and with the full text when it is done, so both
// events show a part of the same shape.
SortedJson reasoning_part(const std::string& text) {
  return SortedJson{{"text", text}, {"type", "reasoning_text"}};
}

SortedJson output_text_part(const std::string& text) {
  return SortedJson{{"annotations", SortedJson::array()}, {"text", text}, {"type", "output_text"}};
}

}  // namespace

// The event line takes its name from the object's own "type", so the SSE event name and the JSON
// payload cannot disagree. at() throws when the key is missing. The trailing blank line is what
// ends a frame in the SSE format.
std::string responses_sse_event(const SortedJson& event) {
  return "event: " + event.at("type").get<std::string>() + "\ndata: " + dump_compact(event) + "\n\n";
}

struct ResponsesEventStream::Impl {
  std::string response_id;
  std::int64_t created_at = 0;
  OpenAIResponsesRequest request;
  ResponseSamplingEcho sampling;
  // Goes up by one for each event built: response.created takes 0, response.in_progress takes 1,
  // and the terminal event continues the same count.
  std::uint64_t next_sequence_number = 0;
  // The next free output index, shared by all kinds of items. With reasoning, an answer and two
  // calls opened in that order, they get 0, 1, 2 and 3.
  std::int32_t next_output_index = 0;
  // -1 until the item is opened; the same holds for the message index below.
  std::int32_t reasoning_output_index = -1;
  std::int32_t message_output_index = -1;
  // started, finished and terminal_sent guard the call order of the public methods, while the
  // opened and closed pairs guard the two text items. Each flag only goes from false to true, so a
  // stream has at most one reasoning item and one message item.
  bool started = false;
  bool reasoning_opened = false;
  bool reasoning_closed = false;
  bool message_opened = false;
  bool message_closed = false;
  bool finished = false;
  bool terminal_sent = false;
  // Grows with each delta and is replaced by the final text when the item closes. finish()
  // compares it with the outcome to see whether the client saw a different text.
  std::string reasoning_text;
  std::string content_text;
  std::string reasoning_item_id;
  std::string message_item_id;
  // Runs parallel to call_ids: entry i of both belongs to tool call i of the outcome.
  std::vector<std::string> function_call_item_ids;
  std::vector<std::string> call_ids;

  // Takes the body by value so that it can add the type and the number. The number is used up when
  // the event is built, so an event that is built but not sent leaves a gap in the sequence.
  std::string next_event(const char* type, SortedJson body) {
    body["type"] = type;
    body["sequence_number"] = next_sequence_number++;
    return responses_sse_event(body);
  }

  SortedJson in_progress() const {
    return render_in_progress_response(response_id, created_at, request, sampling);
  }

  // Does nothing after the first call, so callers may call it before each delta. The index is
  // claimed here, not at the start, because an item that never opens must not leave a hole in the
  // output. The item is announced with empty content, followed by an empty part at content index
  // 0, the only part it ever has.
  void open_reasoning_item(Frames& frames) {
    if (reasoning_opened) return;
    reasoning_opened = true;
    reasoning_item_id = make_prefixed_id("rs");
    reasoning_output_index = next_output_index++;
    frames.push_back(next_event("response.output_item.added", {{"item",
                                                                {{"content", SortedJson::array()},
                                                                 {"id", reasoning_item_id},
                                                                 {"status", "in_progress"},
                                                                 {"summary", SortedJson::array()},
                                                                 {"type", "reasoning"}}},
                                                               {"output_index", reasoning_output_index}}));
    frames.push_back(next_event("response.content_part.added", {{"content_index", 0},
                                                                {"item_id", reasoning_item_id},
                                                                {"output_index", reasoning_output_index},
                                                                {"part", reasoning_part("")}}));
  }

  // The message counterpart of open_reasoning_item, drawing its index from the same counter.
  void open_message_item(Frames& frames) {
    if (message_opened) return;
    message_opened = true;
    message_item_id = make_prefixed_id("msg");
    message_output_index = next_output_index++;
    frames.push_back(next_event("response.output_item.added", {{"item",
                                                                {{"content", SortedJson::array()},
                                                                 {"id", message_item_id},
                                                                 {"role", "assistant"},
                                                                 {"status", "in_progress"},
                                                                 {"type", "message"}}},
                                                               {"output_index", message_output_index}}));
    frames.push_back(next_event("response.content_part.added", {{"content_index", 0},
                                                                {"item_id", message_item_id},
                                                                {"output_index", message_output_index},
                                                                {"part", output_text_part("")}}));
  }

  // Only builds the event: the item must already be open, or the id would be empty and the index
  // -1. Callers add the text to reasoning_text themselves.
  void reasoning_delta(const std::string& text, Frames& frames) {
    frames.push_back(next_event("response.reasoning_text.delta", {{"content_index", 0},
                                                                  {"delta", text},
                                                                  {"item_id", reasoning_item_id},
                                                                  {"output_index", reasoning_output_index}}));
  }

  // Needs an open message item for the same reason, and leaves the update of content_text to the
  // caller.
  void content_delta(const std::string& text, Frames& frames) {
    frames.push_back(next_event("response.output_text.delta", {{"content_index", 0},
                                                               {"delta", text},
                                                               {"item_id", message_item_id},
                                                               {"logprobs", SortedJson::array()},
                                                               {"output_index", message_output_index}}));
  }

  // Does nothing if the item was never opened or is already closed, so finish() may call it
  // unconditionally. The done events go from the inside out, text, part, item, and each repeats
  // the complete text.
  void close_reasoning_item(const std::string& final_text, const std::string& status, Frames& frames) {
    if (!reasoning_opened || reasoning_closed) return;
    reasoning_closed = true;
    // output_text_delta passes reasoning_text itself as final_text; the assignment is then to
    // itself, which leaves a std::string unchanged.
    reasoning_text = final_text;
    frames.push_back(next_event("response.reasoning_text.done", {{"content_index", 0},
                                                                 {"item_id", reasoning_item_id},
                                                                 {"output_index", reasoning_output_index},
                                                                 {"text", reasoning_text}}));
    frames.push_back(next_event("response.content_part.done", {{"content_index", 0},
                                                               {"item_id", reasoning_item_id},
                                                               {"output_index", reasoning_output_index},
                                                               {"part", reasoning_part(reasoning_text)}}));
    frames.push_back(next_event("response.output_item.done",
                                {{"item",
                                  {{"content", SortedJson::array({reasoning_part(reasoning_text)})},
                                   {"id", reasoning_item_id},
                                   {"status", status},
                                   {"summary", SortedJson::array()},
                                   {"type", "reasoning"}}},
                                 {"output_index", reasoning_output_index}}));
  }

  // Same order and same no-op rule as close_reasoning_item. finish() makes sure that the deltas
  // add up to final_text before it calls this.
  void close_message_item(const std::string& final_text, const std::string& status, Frames& frames) {
    if (!message_opened || message_closed) return;
    message_closed = true;
    content_text = final_text;
    frames.push_back(next_event("response.output_text.done", {{"content_index", 0},
                                                              {"item_id", message_item_id},
                                                              {"logprobs", SortedJson::array()},
                                                              {"output_index", message_output_index},
                                                              {"text", content_text}}));
    frames.push_back(next_event("response.content_part.done", {{"content_index", 0},
                                                               {"item_id", message_item_id},
                                                               {"output_index", message_output_index},
                                                               {"part", output_text_part(content_text)}}));
    frames.push_back(next_event("response.output_item.done",
                                {{"item",
                                  {{"content", SortedJson::array({output_text_part(content_text)})},
                                   {"id", message_item_id},
                                   {"role", "assistant"},
                                   {"status", status},
                                   {"type", "message"}}},
                                 {"output_index", message_output_index}}));
  }
};

// The id, time, request and sampling values are kept for the whole stream because the opening
// snapshot, a failure snapshot and the final body are all rendered from them.
ResponsesEventStream::ResponsesEventStream(std::string response_id, std::int64_t created_at,
                                           OpenAIResponsesRequest request, ResponseSamplingEcho sampling)
    : impl_(std::make_unique<Impl>()) {
  impl_->response_id = std::move(response_id);
  impl_->created_at = created_at;
  impl_->request = std::move(request);
  impl_->sampling = sampling;
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to destroy it. A
// moved-from stream holds a null impl_, so it may only be destroyed or assigned to.
ResponsesEventStream::~ResponsesEventStream() = default;
ResponsesEventStream::ResponsesEventStream(ResponsesEventStream&&) noexcept = default;
ResponsesEventStream& ResponsesEventStream::operator=(ResponsesEventStream&&) noexcept = default;

// Must come first, since the delta methods, finish() and failed() refuse to run before it. Both
// events carry the same snapshot and differ only in type and number.
std::vector<std::string> ResponsesEventStream::created() {
  Impl& s = *impl_;
  if (s.started) throw std::logic_error("Responses event stream already started");
  s.started = true;
  const SortedJson snapshot = s.in_progress();
  Frames frames;
  frames.push_back(s.next_event("response.created", {{"response", snapshot}}));
  frames.push_back(s.next_event("response.in_progress", {{"response", snapshot}}));
  return frames;
}

// The first non-empty piece returns three frames, item added, part added and delta; later ones
// return one.
std::vector<std::string> ResponsesEventStream::reasoning_text_delta(const std::string& text) {
  Impl& s = *impl_;
  if (!s.started || s.finished) throw std::logic_error("invalid reasoning delta event state");
  Frames frames;
  // Reasoning after its item is done (the answer has begun) is not sent: a
  // delta for a done item would make the streamed item differ from the one
  // the client was told is final.
  if (text.empty() || s.reasoning_closed) return frames;
  s.open_reasoning_item(frames);
  s.reasoning_text += text;
  s.reasoning_delta(text, frames);
  return frames;
}

// The first answer text also ends the reasoning item, so that its done events come before the
// message item is added. After streamed reasoning that call returns six frames: three to close,
// two to open and the delta.
std::vector<std::string> ResponsesEventStream::output_text_delta(const std::string& text) {
  Impl& s = *impl_;
  if (!s.started || s.finished) throw std::logic_error("invalid content delta event state");
  Frames frames;
  // Must stay ahead of the close below, or an empty piece would end the reasoning before any
  // answer text exists.
  if (text.empty()) return frames;
  s.close_reasoning_item(s.reasoning_text, "completed", frames);
  s.open_message_item(frames);
  s.content_text += text;
  s.content_delta(text, frames);
  return frames;
}

// Brings the stream up to the terminal outcome: reasoning first, then the message, then the tool
// calls, then the rendered body. finished is set before any work, so a throw halfway rules out a
// second finish() but still leaves failed() available.
ResponsesFinishResult ResponsesEventStream::finish(const GenerationOutcome& outcome) {
  Impl& s = *impl_;
  if (!s.started || s.finished) throw std::logic_error("invalid Responses stream finish state");
  s.finished = true;
  const std::string status(response_status_name(outcome.finish_reason));
  // Items know only two end states here, so each response status other than "completed" makes the
  // item "incomplete".
  const std::string item_status = status == "completed" ? "completed" : "incomplete";
  // Reasoning that was followed by an answer or a tool call counts as complete even if the
  // response was cut short later. A response stopped inside its answer thus has completed
  // reasoning and an incomplete message.
  const bool answered = !outcome.content.empty() || !outcome.tool_calls.empty();
  Frames frames;

  // A reasoning item first opened here after an open message item takes
  // the next output index, and the final output keeps that order.
  bool reasoning_after_message = false;
  if (!outcome.reasoning.empty() && !s.reasoning_opened) {
    // With a message already open at index 0, the reasoning item gets index 1 and the flag is
    // true. With no message open, reasoning comes first and the flag stays false.
    reasoning_after_message = s.message_opened;
    s.open_reasoning_item(frames);
    s.reasoning_text = outcome.reasoning;
    s.reasoning_delta(outcome.reasoning, frames);
  }
  // An item closed while streaming keeps the text it was closed with.
  const bool reasoning_was_closed = s.reasoning_closed;
  // This call can set reasoning_closed itself, which is why the flag was copied beforehand. For an
  // item closed during streaming it does nothing.
  s.close_reasoning_item(outcome.reasoning, answered ? "completed" : item_status, frames);

  // An open message item is always closed here, so streamed text that the
  // outcome lacks is caught by the prefix check.
  if (has_message_item(outcome, status) || s.message_opened) {
    s.open_message_item(frames);
    // Sends only what the client has not seen yet. Streamed "Hel" and outcome "Hello" give one
    // more delta, "lo". Streamed "Hello" and outcome "Help" throw, because text already sent
    // cannot be taken back.
    if (outcome.content != s.content_text) {
      if (outcome.content.compare(0, s.content_text.size(), s.content_text) != 0) {
        throw std::logic_error("streamed content does not match terminal content");
      }
      const std::string rest = outcome.content.substr(s.content_text.size());
      s.content_text += rest;
      s.content_delta(rest, frames);
    }
    s.close_message_item(outcome.content, item_status, frames);
  }

  // Tool calls are announced only here, each as a complete sequence of added, arguments delta,
  // arguments done and item done. The item id ties the events together, while call_id is a
  // separate identifier stored in the item.
  for (const drelix::ToolCall& call : outcome.tool_calls) {
    const std::string item_id = make_prefixed_id("fc");
    const std::string call_id = make_prefixed_id("call");
    s.function_call_item_ids.push_back(item_id);
    s.call_ids.push_back(call_id);
    const std::int32_t index = s.next_output_index++;
    SortedJson item{{"arguments", ""},
                    {"call_id", call_id},
                    {"id", item_id},
                    {"status", "in_progress"},
                    {"type", "function_call"}};
    set_function_call_name(item, s.request, call.name);
    frames.push_back(s.next_event("response.output_item.added", {{"item", item}, {"output_index", index}}));
    // A call without arguments gets no delta; its done event still carries the empty string.
    if (!call.arguments.empty()) {
      frames.push_back(
          s.next_event("response.function_call_arguments.delta",
                       {{"delta", call.arguments}, {"item_id", item_id}, {"output_index", index}}));
    }
    SortedJson done{{"arguments", call.arguments}, {"item_id", item_id}, {"output_index", index}};
    set_function_call_name(done, s.request, call.name);
    frames.push_back(s.next_event("response.function_call_arguments.done", std::move(done)));
    // The object announced as in progress is filled in and sent again, so id, call_id and name are
    // the same in both item events.
    item["arguments"] = call.arguments;
    item["status"] = "completed";
    frames.push_back(s.next_event("response.output_item.done", {{"item", item}, {"output_index", index}}));
  }

  // Hands the renderer the ids the events used; freshly made ones would not match the items the
  // client has already stored.
  ResponseItemIds ids{s.reasoning_item_id, s.message_item_id,       s.function_call_item_ids,
                      s.call_ids,          reasoning_after_message, std::nullopt};
  // Covers reasoning that arrived after its item was closed and was therefore dropped. If "A" was
  // streamed, the answer began and the outcome says "AB", the renderer is given "A", the text the
  // client was told is final.
  if (reasoning_was_closed && s.reasoning_text != outcome.reasoning) {
    ids.streamed_reasoning = s.reasoning_text;
  }
  ResponsesFinishResult result;
  result.rendered =
      render_response_body(s.response_id, s.created_at, s.request, s.sampling, outcome, std::move(ids));
  result.frames = std::move(frames);
  return result;
}

// Needs finish() first and can succeed only once. A status other than "completed" or "incomplete"
// is sent as response.failed.
std::string ResponsesEventStream::terminal(const SortedJson& final_response) {
  Impl& s = *impl_;
  if (!s.finished || s.terminal_sent) throw std::logic_error("invalid Responses terminal event state");
  s.terminal_sent = true;
  const auto& status = final_response.at("status").get_ref<const std::string&>();
  const char* type = status == "completed"    ? "response.completed"
                     : status == "incomplete" ? "response.incomplete"
                                              : "response.failed";
  return s.next_event(type, {{"response", final_response}});
}

// Allowed at any point after created(), before or after finish(), as long as no terminal event was
// sent. It starts from the in-progress snapshot, which is rendered without the streamed text, and
// emits no done events for items still open.
std::string ResponsesEventStream::failed(const ApiError& error) {
  Impl& s = *impl_;
  if (!s.started || s.terminal_sent) throw std::logic_error("invalid Responses failed event state");
  s.terminal_sent = true;
  SortedJson snapshot = s.in_progress();
  snapshot["status"] = "failed";
  snapshot["completed_at"] = nullptr;
  // An error without a code reports null, not an empty string.
  snapshot["error"] = {{"code", error.code.empty() ? SortedJson(nullptr) : SortedJson(error.code)},
                       {"message", error.message}};
  return s.next_event("response.failed", {{"response", std::move(snapshot)}});
}

}  // namespace drelix::serve
