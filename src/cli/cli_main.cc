/*
 * Turns a command line into one streamed generation and an exit status. Parsing comes first
 * because the log level it yields configures the logging runtime; until that runtime exists,
 * errors are written straight to standard error. The run then loads the prompt, creates the engine
 * through the factory, prepares and submits one request, and waits while a sink receives the text.
 * Exceptions from the run unwind to cli_main, which logs them and returns 1.
 */
#include "cli/cli_main.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "cli/messages_file.h"
#include "cli/streaming_sink.h"
#include "cli/summary_table.h"
#include "product/log_format.h"
#include "product/logging_runtime.h"
#include "product/startup_renderer.h"

namespace drelix {
namespace {

// Writes by length, so the text needs no terminator, and flushes at once so that it keeps its
// place among later writes.
void write_text(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Relies on parse_command_line having refused a command line with both or neither of the two
// sources; an empty messages path therefore means that the prompt text is present.
PromptInput load_prompt_input(const CommandLineOptions& options) {
  PromptInput input = options.messages_path.empty()
                          ? make_prompt_input(options.prompt, options.thinking)
                          : load_messages_file(options.messages_path, options.thinking, options.vision);
  if (options.reasoning_effort.has_value()) {
    // The parser's codes 0 to 6 are cast directly, so their order must match the enumerators of
    // ReasoningEffort.
    input.reasoning_effort = static_cast<ReasoningEffort>(*options.reasoning_effort);
  }
  return input;
}

// Everything after the logging runtime has started; any failure propagates
// to cli_main, which logs it.
void run_generation(const CommandLineOptions& options, const product::StartupLogRenderer& renderer,
                    const EngineFactory& create_engine) {
  // The prompt is loaded before the engine is created, so a bad messages file fails without the
  // cost of creating one.
  PromptInput input = load_prompt_input(options);
  RequestOptions request_options = make_request_options(options);
  // The observer comes from a renderer owned by cli_main, which outlives the engine created here.
  Engine engine = create_engine(make_engine_options(options, renderer.observer()));
  renderer.log_ready(engine.model_info());
  engine.refresh_memory_peaks();
  PreparedPrompt prepared = engine.prepare(std::move(input), PreparationControl{});
  StreamingSink sink;
  GenerationHandle handle = engine.submit(std::move(prepared), std::move(request_options),
                                          OutputConsumerMode::Streaming, GenerationObservationOptions{});
  const ops::SamplingConfig sampling = handle.sampling();
  GenerationResult result;
  try {
    result = handle.wait(&sink);
  } catch (...) {
    // The sink is closed on failure too, and the exception is rethrown so that cli_main still logs
    // it and returns 1.
    sink.finish(false);
    throw;
  }
  sink.finish(true);
  // The report goes to standard error, which leaves standard output to the answer. The token row
  // is added only on request, the table header in each completed run.
  std::string report = phase_table_header();
  if (options.print_token_ids) report += token_id_row(result.token_ids);
  write_text(stderr, report);
  print_summary(result, sampling, engine.statistics());
}

}  // namespace

// Reads no greedy flag, because the parser has already turned it into a temperature of 0.
// Reasoning effort is missing here as well: it travels with the prompt input.
RequestOptions make_request_options(const CommandLineOptions& options) {
  RequestOptions request;
  request.sampling = options.sampling;
  request.max_new_tokens = options.max_new_tokens;
  request.cache_participation = true;
  request.thinking_budget = options.thinking_budget;
  request.stop_token_ids = options.stop_token_ids;
  request.stop_strings = options.stop_strings;
  request.default_stops = true;
  request.keep_stop_token_text = false;
  request.raw_output = options.raw_output;
  request.keep_special_tokens = false;
  request.tool_call_limit = 128;
  return request;
}

EngineOptions make_engine_options(const CommandLineOptions& options, StartupObserver observer) {
  EngineOptions engine;
  engine.artifact_path = options.model_path;
  engine.chat_template_path = options.chat_template_path;
  engine.purpose = EnginePurpose::Generation;
  // The narrowing to a signed type loses nothing, since the parser refuses device numbers above
  // 2147483647.
  engine.device = static_cast<std::int32_t>(options.device);
  engine.max_context = options.max_context;
  engine.kv_capacity = options.kv_capacity;
  engine.max_concurrency = 1;
  engine.max_pending_requests = 16;
  engine.pending_timeout_ms = 30000;
  engine.prefill_chunk = options.prefill_chunk;
  engine.kv_dtype = options.kv_dtype;
  engine.speculative_backend = options.speculative_backend;
  engine.draft_tokens = options.draft_tokens;
  engine.lm_head_draft = options.lm_head_draft;
  // 1 GiB here, and 2 GiB on the next line.
  engine.media_cache_bytes = 1073741824;
  engine.media_live_bytes = 2147483648;
  engine.media_preprocess_threads = 0;
  engine.vision = options.vision;
  engine.cuda_graph = options.cuda_graph;
  // One request per process: nothing to reuse across requests.
  engine.context_cache.enabled = false;
  // With the cache disabled, its sizes are zeroed and its optional limits emptied as well, so no
  // default from the options type remains in the record.
  engine.context_cache.host_state_slots = 0;
  engine.context_cache.host_kv_capacity_bytes = 0;
  engine.context_cache.device_state_slots.reset();
  engine.context_cache.max_private_continuations.reset();
  engine.context_cache.max_shared_prefixes.reset();
  engine.context_cache.max_long_anchors_per_continuation.reset();
  engine.context_cost_presets.clear();
  engine.startup_observer = std::move(observer);
  return engine;
}

int cli_main(int argc, char** argv) {
  return cli_main(argc, argv, [](EngineOptions options) { return Engine(std::move(options)); });
}

int cli_main(int argc, char** argv, const EngineFactory& create_engine) {
  // A process can be started with no arguments or a null argv[0], and building a string from null
  // is undefined, so a fixed name stands in for the usage text.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "drelix";
  CommandLineOptions options;
  try {
    options = parse_command_line(argc, argv);
  } catch (const std::exception& error) {
    write_text(stderr, std::string("error: ") + error.what() + "\n" + print_usage(program));
    return 1;
  }
  // Must come before the options are put to use: after a help request the parser returns without a
  // model path and without its final checks.
  if (options.help) {
    write_text(stdout, print_usage(program));
    return 0;
  }
  product::LoggingOptions logging;
  logging.name = "drelix";
  logging.level = options.log_level;
  logging.color_mode = 0;
  logging.style = 1;
  // Constructed outside the try block below, because that handler needs the logger. A failure here
  // leaves cli_main and is caught by main.
  product::LoggingRuntime runtime(logging);
  const std::shared_ptr<spdlog::logger> logger = runtime.logger();
  // Declared after the runtime it refers to, so it is destroyed first.
  const product::StartupLogRenderer renderer(runtime);
  try {
    run_generation(options, renderer, create_engine);
  } catch (const std::exception& error) {
    // The message can carry text from the command line or the messages file, so it is passed as an
    // argument and not as the format string.
    logger->error("{}", product::sanitize_for_log(error.what()));
    return 1;
  }
  return 0;
}

}  // namespace drelix
