/*
 * Plans a model load and then carries it out. plan_model_load passes one LoadSession through the
 * frontend loader and the parameter declarations, and only then fixes the placement.
 * execute_load_plan consumes that plan, uploads the weights and moves the results into a
 * LoadedModel. The weight_input overloads later pair a parameter's view with one of its uses.
 */
#include "models/qwen3_5/loading/model_load_plan.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "artifact/artifact_error.h"

namespace drelix::models::qwen3_5 {

using artifact::ArtifactError;

namespace {

// Writes a single line, leaves non-ASCII characters as they are, and throws on invalid UTF-8
// instead of replacing it.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The result points at the parameter's own view, so it is valid only while the model's parameters
// stay in place.
ProjectionInput input_of(const MaterializedParameter& parameter, const UseSpec& use) {
  return {&parameter.view, use.policy, use.activation_divisor};
}

}  // namespace

ProjectionInput LoadedModel::weight_input(ParameterIndex parameter) const {
  const MaterializedParameter& p = parameters.at(parameter);
  // Zero uses are refused as well as several, because either way there is no single policy to
  // pick.
  if (p.uses.size() != 1) throw std::invalid_argument("weight input requires an explicit mathematical use");
  return input_of(p, p.uses.front());
}

ProjectionInput LoadedModel::weight_input(UseRef use) const {
  const MaterializedParameter& p = parameters.at(use.parameter);
  return input_of(p, p.uses.at(use.use));
}

std::unique_ptr<ModelLoadPlan> plan_model_load(artifact::ArtifactReader& reader, LoadOptions options,
                                               const FrontendResourcesLoader& load_frontend_resources) {
  auto plan = std::make_unique<ModelLoadPlan>();
  plan->options = options;
  const artifact::Directory& directory = reader.directory();
  plan->config = parse_model_config(directory, options);
  const ModelConfig& config = plan->config;

  artifact::LoadSession session(reader);
  // Calling an empty std::function would throw std::bad_function_call, so it is caught here with a
  // clearer message. Config errors are reported before this one.
  if (!load_frontend_resources) throw std::logic_error("no frontend resource loader");
  plan->frontend = load_frontend_resources(session, config);

  ParameterDeclarationSet set(session);
  // Text goes first because the MTP and draft declarations take its result as an argument.
  plan->text = declare_text_parameters(set, config, options);
  if (config.vision) plan->vision = declare_vision_parameters(set, *config.vision, config);
  if (config.mtp) plan->mtp = declare_mtp_parameters(set, config, plan->text);
  const std::string component = draft_component_name(options.speculative_backend);
  if (config.draft)
    plan->draft = declare_dflash_parameters(set, *config.draft, config, plan->text, component);

  // A proposal head is declared only for generation with a speculative backend. In other cases
  // proposal_head == 1 passes without effect and without an error.
  if (options.purpose == 0 && options.speculative_backend != 0 && options.proposal_head == 1) {
    const artifact::Component& text = directory.component("text");
    if (!text.proposal) throw ArtifactError("selected proposal head is absent from artifact");
    plan->proposal =
        declare_proposal_head(set, *text.proposal, config, options, plan->frontend.public_token_count);
    if (config.draft && config.draft->dflash2) {
      // With a token id list the head can propose only its own rows, otherwise the public tokens.
      // For selector_top_k 16, a domain of 8 is refused and one of 16 is accepted.
      const std::uint64_t domain =
          plan->proposal->token_ids ? plan->proposal->rows : plan->frontend.public_token_count;
      if (domain < config.draft->dflash2->selector_top_k) {
        throw ArtifactError("proposal domain is smaller than DFlash2 selector_top_k");
      }
    }
    // The draft components now project through the proposal head, while the text backbone keeps
    // its own output head.
    if (plan->mtp) plan->mtp->output_head = plan->proposal->head;
    if (plan->draft) plan->draft->output_head = plan->proposal->head;
  }

  // These lookups must follow the replacement above, since they search by the final output_head,
  // and they precede take_declarations, which takes the declarations out of the set.
  plan->text.final_hidden_use = set.find_use(plan->text.output_head, "text/final_hidden");
  if (plan->mtp) plan->mtp->final_hidden_use = set.find_use(plan->mtp->output_head, "mtp/final_hidden");
  if (plan->draft)
    plan->draft->final_hidden_use = set.find_use(plan->draft->output_head, component + "/final_hidden");

  plan->declarations = set.take_declarations();
  plan->materialization = session.plan_placement();

  const auto name = directory.metadata->find("name");
  // A missing or non-string name falls back to the architecture name; an empty string is kept as
  // it is.
  plan->model_name = name != directory.metadata->end() && name->is_string()
                         ? name->get<std::string>()
                         : std::string(architecture_name(config.text.variant));
  plan->metadata_json = compact_json(*directory.metadata);
  plan->provenance_json = compact_json(*directory.provenance);
  plan->entry_id = reader.entry_id();
  return plan;
}

std::unique_ptr<LoadedModel> execute_load_plan(std::unique_ptr<ModelLoadPlan>& plan_pointer,
                                               const CudaDevice& device, const StartupObserver* observer) {
  // Ownership moves to this local first, so the caller's pointer is empty even if the upload
  // throws.
  std::unique_ptr<ModelLoadPlan> plan = std::move(plan_pointer);
  if (!plan) throw ArtifactError("load plan was already consumed");
  artifact::ArtifactReader* reader = plan->materialization.reader;
  if (reader == nullptr) throw ArtifactError("materialization plan belongs to another load session");
  MaterializedWeights weights = upload_weights(*reader, plan->materialization, device, observer);

  auto model = std::make_unique<LoadedModel>();
  // The views point at the object records, which are moved as a whole.
  model->objects = std::move(weights.objects);
  model->parameters = materialize_parameters(plan->declarations, model->objects);
  model->arena = std::move(weights.arena);
  model->statistics = weights.statistics;
  // The plan is destroyed on return, so what the model keeps is moved or copied out here. The
  // declarations and the placement have served their purpose and are not carried over.
  model->config = std::move(plan->config);
  model->options = plan->options;
  model->text = std::move(plan->text);
  model->vision = std::move(plan->vision);
  model->mtp = std::move(plan->mtp);
  model->draft = std::move(plan->draft);
  model->proposal = std::move(plan->proposal);
  model->frontend = std::move(plan->frontend);
  model->model_name = std::move(plan->model_name);
  model->metadata_json = std::move(plan->metadata_json);
  model->provenance_json = std::move(plan->provenance_json);
  model->entry_id = plan->entry_id;
  return model;
}

}  // namespace drelix::models::qwen3_5
