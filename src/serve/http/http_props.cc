/*
 * Builds one JSON document from the server's options and a set of fixed values. render_props fills
 * the outer object and takes the sampling part from generation_params, which reads the configured
 * overrides and puts constants under the keys that the options do not feed. Nothing is kept
 * between calls, so a document shows the options exactly as they were passed in.
 */
#include "serve/http/http_props.h"

namespace drelix::serve {
namespace {

// No prompt can be rendered from this text. It mentions enable_thinking so that a reader who
// searches the template for that variable finds it.
constexpr const char* kChatTemplateMarker =
    "{# drelix-serve: capability marker; the real chat template is embedded in the loaded artifact #}\n"
    "{%- if enable_thinking is defined %}\n"
    "  {%- set thinking = enable_thinking %}\n"
    "{% endif %}";

// An unset override and one set to 0 both come out as 0.0, so a reader cannot tell them apart.
// Widening keeps the float's rounding: 0.7f becomes about 0.69999999, not 0.7.
double widened(const std::optional<float>& value) { return value ? static_cast<double>(*value) : 0.0; }

SortedJson generation_params(const ServeOptions& options) {
  const SamplingOverrides& s = options.sampling;
  SortedJson params = SortedJson::object();
  params["n_predict"] = options.default_max_tokens;
  params["seed"] = s.seed ? static_cast<double>(*s.seed) : 0.0;
  params["temperature"] = widened(s.temperature);
  params["top_k"] = s.top_k.value_or(0);
  params["top_p"] = widened(s.top_p);
  params["min_p"] = widened(s.min_p);
  params["presence_penalty"] = widened(s.presence_penalty);
  params["frequency_penalty"] = widened(s.frequency_penalty);
  params["max_tokens"] = options.default_max_tokens;
  // The keys in these lists do not follow the options. One that becomes configurable has to leave
  // its list, or the loop overwrites the value assigned above it. A name with a dot, such as
  // speculative.n_max, is one flat key and not a nested object.
  for (const char* zero : {"dynatemp_range",  "dynatemp_exponent",  "top_n_sigma",
                           "xtc_probability", "xtc_threshold",      "typ_p",
                           "repeat_last_n",   "repeat_penalty",     "dry_multiplier",
                           "dry_base",        "dry_allowed_length", "dry_penalty_last_n",
                           "mirostat",        "mirostat_tau",       "mirostat_eta",
                           "n_keep",          "n_discard",          "n_probs",
                           "min_keep",        "speculative.n_max",  "speculative.n_min"}) {
    params[zero] = 0;
  }
  for (const char* empty_array : {"dry_sequence_breakers", "stop", "logit_bias", "grammar_triggers",
                                  "preserved_tokens", "samplers", "lora"}) {
    params[empty_array] = SortedJson::array();
  }
  for (const char* no : {"ignore_eos", "stream", "grammar_lazy", "reasoning_in_content", "backend_sampling",
                         "timings_per_token", "post_sampling_probs"}) {
    params[no] = false;
  }
  for (const char* empty_text : {"grammar", "chat_format", "reasoning_format", "generation_prompt"}) {
    params[empty_text] = "";
  }
  params["speculative.p_min"] = 0.0;
  return params;
}

}  // namespace

SortedJson render_props(const ServeOptions& options, const std::string& /*public_model_id*/) {
  SortedJson settings = SortedJson::object();
  settings["id"] = 0;
  settings["id_task"] = 0;
  settings["n_ctx"] = options.max_context;
  settings["speculative"] = options.speculative_backend != 0;
  settings["is_processing"] = false;
  settings["params"] = generation_params(options);
  settings["prompt"] = "";
  settings["next_token"] = SortedJson{{"has_next_token", false},
                                      {"has_new_line", false},
                                      {"n_remain", 0},
                                      {"n_decoded", 0},
                                      {"stopping_word", ""}};
  SortedJson props = SortedJson::object();
  // The settings are moved here, so all their keys have to be in place before this line.
  props["default_generation_settings"] = std::move(settings);
  props["total_slots"] = 1;
  props["model_path"] = options.artifact_path;
  props["role"] = "model";
  props["modalities"] = SortedJson{{"vision", options.vision}, {"audio", false}, {"video", false}};
  props["chat_template"] = kChatTemplateMarker;
  props["bos_token"] = "";
  props["eos_token"] = "";
  props["build_info"] = "drelix-serve";
  return props;
}

}  // namespace drelix::serve
