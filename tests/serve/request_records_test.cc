/*
 * Checks how an ApiError is turned into a classified RequestFailure and how a request is condensed
 * into a summary, for accepted and for rejected requests. The first test runs a table of status
 * and code pairs through make_request_failure, then tries the helpers that choose a stage or fill
 * in fixed texts. The second feeds one request to both summary functions, so their differences
 * come from the other arguments.
 */
#include "serve/request_records.h"

#include <gtest/gtest.h>

namespace drelix::serve {
namespace {

TEST(RequestFailure, Classes) {
  // Both status and code decide the class, and neither wins throughout. A 503 is Unavailable by
  // itself but Timeout with request_queue_timeout, while service_unavailable makes a 500
  // Unavailable but leaves a 429 as Overload. Reordering the checks in the classifier can
  // therefore flip rows.
  struct Case {
    int status;
    const char* code;
    FailureClass want;
  };
  const Case cases[] = {
      {400, "client_disconnected", FailureClass::ClientDisconnected},
      {499, "anything", FailureClass::ClientDisconnected},
      {503, "request_queue_timeout", FailureClass::Timeout},
      {429, "service_unavailable", FailureClass::Overload},
      {529, "", FailureClass::Overload},
      {504, "", FailureClass::Timeout},
      {400, "media_fetch_timeout", FailureClass::Timeout},
      {503, "", FailureClass::Unavailable},
      {500, "service_unavailable", FailureClass::Unavailable},
      {502, "", FailureClass::UpstreamError},
      {400, "media_fetch_failed", FailureClass::UpstreamError},
      {404, "model_not_found", FailureClass::ClientInput},
      {500, "internal_error", FailureClass::InternalError},
      {302, "", FailureClass::InternalError},
  };
  for (const Case& c : cases) {
    const RequestFailure f =
        make_request_failure(RequestStage::Prepare, ApiError{c.status, "t", "m", "p", c.code});
    EXPECT_EQ(f.failure_class, c.want) << c.status << " " << c.code;
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.param, "p");
    EXPECT_EQ(f.message, "m");
  }
  // The stage follows from the status: 499 means the client went away, so it is put down to
  // Transport instead of Generation.
  EXPECT_EQ(generation_failure(ApiError{499, "t", "m", "", ""}).stage, RequestStage::Transport);
  EXPECT_EQ(generation_failure(ApiError{503, "t", "m", "", ""}).stage, RequestStage::Generation);
  const RequestFailure gone = client_disconnected_failure(RequestStage::Transport);
  EXPECT_EQ(gone.status, 499);
  EXPECT_EQ(gone.type, "request_cancelled");
  EXPECT_EQ(gone.message, "client disconnected");
  const RequestFailure internal = internal_failure(RequestStage::Http, "boom");
  EXPECT_EQ(internal.failure_class, FailureClass::InternalError);
  EXPECT_EQ(internal.type, "internal_error");
  EXPECT_EQ(internal.message, "boom");
}

TEST(RequestSummary, CountsAndEffort) {
  GenerationRequest r;
  r.messages.resize(3);
  r.messages[0].content.resize(1);
  r.messages[0].content[0].kind = ContentKind::Image;
  // Message 1 stays empty, so the media count of 3 is one image in the first message plus two
  // videos in the last.
  r.messages[2].content.resize(2);
  r.messages[2].content[0].kind = ContentKind::Video;
  r.messages[2].content[1].kind = ContentKind::Video;
  r.max_output_tokens = 9;
  r.chat_template_kwargs = R"({"reasoning_effort":"low"})";
  const RequestDescriptor d{"m", true, true, false};
  RequestPreparationFacts facts;
  facts.thinking.reasoning_effort = ReasoningEffort::Low;
  // Nothing here assigns facts.thinking.enable_thinking, yet the summary reports thinking as
  // enabled.
  facts.prompt_thinking = true;
  const RequestSummary s = make_request_summary(7, "openai_chat_completions", r, d, facts);
  EXPECT_EQ(s.media_item_count, 3u);
  EXPECT_EQ(s.message_count, 3u);
  EXPECT_EQ(s.requested_reasoning_effort, ReasoningEffort::Low);
  EXPECT_TRUE(s.enable_thinking);
  const RejectedRequestSummary rejected =
      make_rejected_request_summary(8, "openai_chat_completions", r, d, ApiError{429, "t", "busy", "", ""});
  // A rejected request has no preparation facts, so the effort stays unset even though the
  // template options text says low.
  EXPECT_FALSE(rejected.requested_reasoning_effort.has_value());
  EXPECT_EQ(rejected.media_item_count, 3u);
  EXPECT_EQ(rejected.requested_output_tokens, 9u);
  EXPECT_EQ(rejected.error.message, "busy");
}

}  // namespace
}  // namespace drelix::serve
