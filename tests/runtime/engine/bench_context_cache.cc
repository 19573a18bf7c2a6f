// A seeded chat workload through the context cache on the tiny test model:
// many conversations over a few shared system prompts, their turns
// interleaved two at a time on two lanes, each turn continuing its
// conversation's session, on a KV pool small enough that kept states give
// way or move to Host. Every answer (greedy, with the presence penalty the
// model's defaults give a prompt without thinking) is checked against an
// engine without a context cache. Two answers may part only where the
// reference forward, with that penalty applied to its logits, finds the two
// best within its tolerance (the resumed and the whole prefill round
// differently); another difference, or a failed request, fails the seed,
// and the benchmark then exits with code 1. Reports per seed the cost the
// context-cost model puts on the work done (prefill and context transfers), the prefill tokens, the Host
// transfer bytes, the admission planning time and the admissions that had
// two or more ready candidates.
// The same seed gives the same figures on any machine (all but the
// planning time): each wave starts once the engine is idle, its turns are
// queued before the scheduler's next admission pass, and the pressure
// search is bounded by its work alone, not by the pass's time.
// Usage: bench_context_cache [--trace] [--rewrite] seed [seed ...]
// --trace prints every admission (its source, what it reused, the cost its
// search predicted) and every wave's Host KV use to stderr.
// --rewrite gives every prompt a rewrite checkpoint, as an agent's chat
// renders it: a conversation's first turn ends its stable history at its
// prompt's end; a later turn either extends the whole last turn (a tool
// result appended while the answer stays open: the checkpoint stays where
// it was) or renders the answer anew after the checkpoint (the answer
// closed: the turn's stable history ends at its prompt's end again), each
// with even odds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reference_oracle.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/model_engine.h"
#include "runtime/engine/prepared_prompt.h"
#include "runtime/planning/cost_profile.h"
#include "support/test_model_cache.h"

namespace drelix {
namespace {

namespace f = models::qwen3_5::frontend;
namespace q = models::qwen3_5;

constexpr std::uint32_t kLanes = 2;
constexpr std::uint32_t kSystemPrompts = 3;
constexpr std::uint32_t kConversations = 8;  // open at a time
constexpr std::uint32_t kWaves = 24;         // of kLanes turns each
constexpr std::uint32_t kMaxContext = 256;
constexpr std::uint32_t kKvTokens = 320;  // about two long conversations beside the lanes
// Every turn's sampling: greedy, each token already answered lowered by the
// presence penalty (the model's default without thinking, set here so that
// the near-tie check applies the same), no frequency penalty.
constexpr float kPresencePenalty = 1.5f;
// The steps one pressure search may take: more than any search of this
// workload takes, so none is cut short.
constexpr std::uint64_t kSearchWorkLimit = std::uint64_t{1} << 40;

bool trace = false;    // --trace
bool rewrite = false;  // --rewrite

// A small deterministic generator (the same numbers on every platform).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint32_t in(std::uint32_t lo, std::uint32_t hi) {  // [lo, hi]
    return lo + static_cast<std::uint32_t>(next() % (hi - lo + 1));
  }
  std::vector<TokenId> tokens(std::uint32_t n) {
    std::vector<TokenId> ids;
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(in(5, 184)));
    return ids;
  }

 private:
  std::uint64_t state_;
};

struct Conversation {
  std::string session;
  std::uint32_t system = 0;
  std::uint32_t system_tokens = 0;
  std::vector<TokenId> history;  // every earlier turn, answers included
  std::uint32_t rewrite = 0;     // --rewrite: the last turn's rewrite checkpoint
};

struct Turn {
  std::uint32_t conversation = 0;
  std::vector<TokenId> prompt;
  std::uint32_t answer_tokens = 0;
  std::uint32_t rewrite = 0;  // the prompt's rewrite checkpoint, 0 for none
};

PreparedPrompt session_prompt(const std::vector<TokenId>& ids, const Conversation& c, std::uint32_t rewrite) {
  auto impl = std::make_unique<f::FrontendPrompt::Impl>();
  impl->ids = ids;
  f::fill_text_positions(*impl);
  if (rewrite != 0) impl->rewrite_checkpoint = f::RewriteCheckpoint{false, rewrite};
  f::PromptCachePlan& plan = impl->cache_plan;
  plan.has_session_key = true;
  plan.retention = 1;
  plan.session_key_length = static_cast<std::uint16_t>(c.session.size());
  std::copy(c.session.begin(), c.session.end(), plan.session_key.begin());
  plan.markers.push_back(f::PlannedCacheMarker{0, 1, c.system_tokens, 1});  // the system prompt's end
  return make_prepared_prompt(f::FrontendPrompt(std::move(impl)));
}

EngineOptions engine_options(bool cache) {
  tools::TestModelOptions model;
  model.model = "tiny";
  model.matrix_format = QType::Q8_G32_FP16;
  EngineOptions options;
  options.artifact_path = testing::cached_test_model(model);
  options.max_context = kMaxContext;
  options.kv_capacity.tokens = kKvTokens;
  options.max_concurrency = kLanes;
  options.cuda_graph = false;
  options.prefill_chunk = 128;
  options.context_cache.enabled = cache;
  if (cache) {
    options.context_cache.host_kv_capacity_bytes = 2u << 20;
    options.context_cache.max_private_continuations = 6;
    options.context_cache.pressure_search_work_limit = kSearchWorkLimit;
  }
  return options;
}

struct Totals {
  std::uint64_t admissions = 0;
  std::uint64_t several_ready = 0;
  std::uint64_t modelled_ns = 0;
  std::uint64_t prefill_tokens = 0;
  std::uint64_t reused_tokens = 0;
  std::uint64_t d2h_bytes = 0;
  std::uint64_t h2d_bytes = 0;
  std::uint64_t planning_ns = 0;
  std::uint64_t spill_pages = 0;
  std::uint64_t searches = 0;
  std::uint64_t near_ties = 0;  // answers that part at a near tie
};

RequestOptions turn_options(std::uint32_t answer_tokens) {
  RequestOptions request;
  request.max_new_tokens = answer_tokens;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  request.sampling.presence_penalty = kPresencePenalty;
  request.sampling.frequency_penalty = 0.0f;
  return request;
}

// The margin of the best over the second-best logit of reference step
// `top` ([[id, logit], ...], best first) once the presence penalty lowers
// the tokens of `answered`. Requires `top` to reach past every lowered
// token by two entries.
double penalized_margin(const nlohmann::json& top, std::span<const TokenId> answered) {
  std::vector<double> logits;
  for (const nlohmann::json& entry : top) {
    const TokenId id = entry[0].get<TokenId>();
    double logit = entry[1].get<double>();
    if (std::find(answered.begin(), answered.end(), id) != answered.end()) logit -= kPresencePenalty;
    logits.push_back(logit);
  }
  std::sort(logits.begin(), logits.end(), std::greater<>());
  return logits.at(0) - logits.at(1);
}

// Whether answers `a` and `b` of `prompt` are the same, or part where the
// reference forward, with the presence penalty on what `a` answered before,
// finds no decisive step.
bool same_or_near_tie(const std::filesystem::path& artifact, const std::vector<TokenId>& prompt,
                      const std::vector<TokenId>& a, const std::vector<TokenId>& b) {
  std::size_t s = 0;
  while (s < a.size() && s < b.size() && a[s] == b[s]) ++s;
  if (s == a.size() || s == b.size()) return false;  // one stopped early: not a tie
  testing::ReferenceRequest reference;
  reference.artifact = artifact;
  reference.tokens.assign(prompt.begin(), prompt.end());
  reference.steps = static_cast<int>(s) + 1;
  reference.forced.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(s));
  // At most s tokens are lowered: the best two that are left lie within
  // the first s + 2 entries.
  reference.top_k = static_cast<int>(s) + 2;
  const nlohmann::json answer = testing::run_reference_forward(reference);
  const double margin = penalized_margin(answer["steps"][s]["top"], std::span(a.data(), s));
  return !(margin > 2.0 * answer["tolerance"].get<double>());
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Waits until the engine has no request on a lane or in its queue and no
// context transaction open, so the next wave meets the same state however
// long the last one's settlement took.
void wait_idle(Engine& engine) {
  auto& model = dynamic_cast<runtime::ModelEngine&>(engine.impl());
  for (;;) {
    const EngineRuntimeStatistics s = engine.runtime_statistics();
    bool idle = s.running == 0 && s.waiting == 0 && s.materializing == 0 && s.capture_pending == 0 &&
                s.terminal_pending == 0;
    if (idle) model.with_program([&](models::qwen3_5::Program& p) { idle = !p.has_context_transaction(); });
    if (idle) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The context-cost model's price of the transfers between two statistics
// snapshots, each direction priced as one batch of its pages and state
// images.
std::uint64_t transfer_cost(const runtime::ContextCostModel& model, const EngineRuntimeStatistics& before,
                            const EngineRuntimeStatistics& after) {
  std::uint64_t cost = 0;
  for (std::uint8_t d = 0; d < 3; ++d) {
    q::TransferWork work;
    work.bytes = (after.state_transfer_bytes[d] - before.state_transfer_bytes[d]) +
                 (after.main_kv_transfer_bytes[d] - before.main_kv_transfer_bytes[d]) +
                 (after.backend_kv_transfer_bytes[d] - before.backend_kv_transfer_bytes[d]);
    work.operations = static_cast<std::uint32_t>(
        (after.state_transfer_count[d] - before.state_transfer_count[d]) +
        (after.main_kv_transfer_pages[d] - before.main_kv_transfer_pages[d]) +
        (after.backend_kv_transfer_pages[d] - before.backend_kv_transfer_pages[d]));
    cost = add(cost, model.transfer_cost(d, work));
  }
  return cost;
}

// The prefill of prompt positions [reused, prompt) in `chunks` chunks.
std::uint64_t prefill_cost(const runtime::ContextCostModel& model, std::uint32_t prompt, std::uint32_t reused,
                           std::uint64_t chunks) {
  q::PrefillWork work;
  work.chunks = chunks;
  work.tokens = prompt - reused;
  work.attention_pairs = std::uint64_t{reused} * work.tokens + work.tokens * (work.tokens + 1) / 2;
  return model.prefill_cost(work);
}

// One wave of turns, `kLanes` distinct conversations; the conversations
// that would outgrow the context start afresh under a new session.
std::vector<Turn> next_wave(Random& random, std::vector<Conversation>& conversations,
                            const std::vector<std::vector<TokenId>>& systems, std::uint32_t& sessions) {
  std::vector<Turn> wave;
  while (wave.size() < kLanes) {
    const std::uint32_t c = random.in(0, kConversations - 1);
    bool taken = false;
    for (const Turn& t : wave) taken = taken || t.conversation == c;
    if (taken) continue;
    Turn turn;
    turn.conversation = c;
    turn.answer_tokens = random.in(3, 8);
    const std::vector<TokenId> user = random.tokens(random.in(6, 30));
    Conversation& conversation = conversations[c];
    // An answer rendered anew may be up to 8 tokens long.
    const std::size_t rendered_room = rewrite ? 8 : 0;
    if (conversation.history.size() + user.size() + turn.answer_tokens + rendered_room > kMaxContext) {
      conversation.session = "session-" + std::to_string(sessions++);
      conversation.system = random.in(0, kSystemPrompts - 1);
      conversation.system_tokens = static_cast<std::uint32_t>(systems[conversation.system].size());
      conversation.history = systems[conversation.system];
      conversation.rewrite = 0;
    }
    if (rewrite && conversation.rewrite != 0 && random.in(0, 1) == 0) {
      // The answer rendered anew after the stable history.
      turn.prompt.assign(conversation.history.begin(), conversation.history.begin() + conversation.rewrite);
      const std::vector<TokenId> rendered = random.tokens(random.in(3, 8));
      turn.prompt.insert(turn.prompt.end(), rendered.begin(), rendered.end());
      turn.prompt.insert(turn.prompt.end(), user.begin(), user.end());
      turn.rewrite = static_cast<std::uint32_t>(turn.prompt.size());
    } else {
      turn.prompt = conversation.history;
      turn.prompt.insert(turn.prompt.end(), user.begin(), user.end());
      if (rewrite)
        turn.rewrite = conversation.rewrite != 0 ? conversation.rewrite : static_cast<std::uint32_t>(turn.prompt.size());
    }
    wave.push_back(std::move(turn));
  }
  return wave;
}

Totals run_seed(std::uint64_t seed) {
  Random random(seed);
  std::vector<std::vector<TokenId>> systems;
  for (std::uint32_t s = 0; s < kSystemPrompts; ++s) systems.push_back(random.tokens(random.in(40, 90)));
  std::vector<Conversation> conversations(kConversations);
  for (Conversation& c : conversations) c.history.assign(kMaxContext, 0);  // starts afresh at its first turn
  std::uint32_t sessions = 0;

  const std::filesystem::path artifact = engine_options(true).artifact_path;
  Engine cached(engine_options(true));
  Engine plain(engine_options(false));
  const ModelInfo info = cached.model_info();
  const runtime::ContextCostModel model =
      runtime::resolve_context_cost_profile(info.hardware_class, info.prefill_signature, {}).model;
  Totals totals;
  EngineRuntimeStatistics before = cached.runtime_statistics();
  for (std::uint32_t w = 0; w < kWaves; ++w) {
    const std::vector<Turn> wave = next_wave(random, conversations, systems, sessions);
    wait_idle(cached);
    // Both turns queue while the scheduler is held at the execution lock:
    // its next admission pass sees them together, in wave order.
    std::vector<GenerationHandle> handles;
    dynamic_cast<runtime::ModelEngine&>(cached.impl()).with_program([&](models::qwen3_5::Program&) {
      for (const Turn& t : wave) {
        handles.push_back(cached.submit(session_prompt(t.prompt, conversations[t.conversation], t.rewrite),
                                        turn_options(t.answer_tokens), OutputConsumerMode::Buffered, {}));
      }
    });
    for (std::size_t i = 0; i < wave.size(); ++i) {
      const Turn& t = wave[i];
      const GenerationResult a = handles[i].wait(nullptr);
      const GenerationResult b = plain
                                     .submit(session_prompt(t.prompt, conversations[t.conversation], t.rewrite),
                                             turn_options(t.answer_tokens), OutputConsumerMode::Buffered, {})
                                     .wait(nullptr);
      if (a.token_ids != b.token_ids) ++totals.near_ties;
      if (a.token_ids != b.token_ids && !same_or_near_tie(artifact, t.prompt, a.token_ids, b.token_ids)) {
        throw std::runtime_error(
            "wave " + std::to_string(w) + ", conversation " + std::to_string(t.conversation) + " (" +
            std::to_string(t.prompt.size()) + " prompt tokens, " + std::to_string(a.reused_prompt_tokens) +
            " reused): the answer differs from the engine's without a context cache at a "
            "decisive step");
      }
      const auto n = static_cast<std::uint32_t>(t.prompt.size());
      const std::uint64_t prefill = prefill_cost(model, n, a.reused_prompt_tokens, a.prefill_units);
      totals.modelled_ns = add(totals.modelled_ns, prefill);
      if (trace) {
        const MaterializationSummary& m = a.materialization;
        std::fprintf(stderr,
                     "wave %u conversation %u (%s): %u prompt tokens, path %u, %u reused, prefill %.3f ms; "
                     "predicted total %.3f ms, loss %.3f ms, %llu targets\n",
                     w, t.conversation, conversations[t.conversation].session.c_str(), n,
                     static_cast<unsigned>(a.prefix_reuse_path), a.reused_prompt_tokens,
                     static_cast<double>(prefill) / 1e6, static_cast<double>(m.predicted_total_ns) / 1e6,
                     static_cast<double>(m.predicted_future_loss_ns) / 1e6,
                     static_cast<unsigned long long>(m.targets_evaluated));
      }
      totals.reused_tokens += a.reused_prompt_tokens;
      ++totals.admissions;
      Conversation& conversation = conversations[t.conversation];
      conversation.history = t.prompt;
      conversation.rewrite = t.rewrite;
      conversation.history.insert(conversation.history.end(), a.token_ids.begin(), a.token_ids.end());
    }
    wait_idle(cached);
    const EngineRuntimeStatistics after = cached.runtime_statistics();
    const std::uint64_t transfers = transfer_cost(model, before, after);
    totals.modelled_ns = add(totals.modelled_ns, transfers);
    if (trace) {
      std::fprintf(
          stderr,
          "wave %u: transfers %.3f ms (D2H %llu, H2D %llu bytes), Host KV %llu bytes, Device KV %u pages, "
          "evicted private %llu shared %llu, degraded private %llu shared %llu\n",
          w, static_cast<double>(transfers) / 1e6,
          static_cast<unsigned long long>(after.main_kv_transfer_bytes[0] - before.main_kv_transfer_bytes[0] +
                                          after.state_transfer_bytes[0] - before.state_transfer_bytes[0]),
          static_cast<unsigned long long>(after.main_kv_transfer_bytes[1] - before.main_kv_transfer_bytes[1] +
                                          after.state_transfer_bytes[1] - before.state_transfer_bytes[1]),
          static_cast<unsigned long long>(after.host_kv_bytes), after.device_main_kv_pages,
          static_cast<unsigned long long>(after.private_owners_evicted),
          static_cast<unsigned long long>(after.shared_owners_evicted),
          static_cast<unsigned long long>(after.private_owners_degraded),
          static_cast<unsigned long long>(after.shared_owners_degraded));
    }
    before = after;
  }
  const EngineRuntimeStatistics s = cached.runtime_statistics();
  totals.several_ready = s.several_ready_admissions;
  totals.prefill_tokens = s.computed_prefill_tokens;
  totals.d2h_bytes = s.state_transfer_bytes[0] + s.main_kv_transfer_bytes[0] + s.backend_kv_transfer_bytes[0];
  totals.h2d_bytes = s.state_transfer_bytes[1] + s.main_kv_transfer_bytes[1] + s.backend_kv_transfer_bytes[1];
  totals.planning_ns = s.admission_policy_ns;
  totals.spill_pages = s.spill_pages;
  totals.searches = s.searches;
  return totals;
}

}  // namespace
}  // namespace drelix

int main(int argc, char** argv) {
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const std::string option = argv[first];
    if (option == "--trace") {
      drelix::trace = true;
    } else if (option == "--rewrite") {
      drelix::rewrite = true;
    } else {
      break;
    }
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--trace] [--rewrite] seed [seed ...]\n", argv[0]);
    return 2;
  }
  std::printf(
      "| seed | admissions | >=2 ready | modelled cost (ms) | prefill tokens | reused tokens | D2H bytes | "
      "H2D bytes | spill pages | pressure searches | admission planning (ms) | near ties |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  bool failed = false;
  for (int i = first; i < argc; ++i) {
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0') {
      std::fprintf(stderr, "seed is not a number: %s\n", argv[i]);
      return 2;
    }
    drelix::Totals t;
    try {
      t = drelix::run_seed(seed);
    } catch (const std::exception& e) {
      std::printf("| %llu | FAILED: %s |\n", seed, e.what());
      std::fprintf(stderr, "FAIL seed %llu: %s\n", seed, e.what());
      std::fflush(stdout);
      failed = true;
      continue;
    }
    std::printf("| %llu | %llu | %llu | %.3f | %llu | %llu | %llu | %llu | %llu | %llu | %.3f | %llu |\n",
                seed, static_cast<unsigned long long>(t.admissions),
                static_cast<unsigned long long>(t.several_ready), static_cast<double>(t.modelled_ns) / 1e6,
                static_cast<unsigned long long>(t.prefill_tokens),
                static_cast<unsigned long long>(t.reused_tokens),
                static_cast<unsigned long long>(t.d2h_bytes), static_cast<unsigned long long>(t.h2d_bytes),
                static_cast<unsigned long long>(t.spill_pages), static_cast<unsigned long long>(t.searches),
                static_cast<double>(t.planning_ns) / 1e6, static_cast<unsigned long long>(t.near_ties));
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}
