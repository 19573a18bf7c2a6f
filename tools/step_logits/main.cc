// drelix-step-logits --logits-out FILE MODEL [drelix options]: the greedy
// steps of one prompt with their logits (step_logits.h). Writes the logits
// of the tokenizer's ids (float32, one row per step) to FILE and prints one
// JSON object: {"prompt_ids", "token_ids", "domain", "vocab", "steps",
// "round_tokens"}.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "step_logits/step_logits.h"

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--logits-out") != 0) {
    std::fputs("usage: drelix-step-logits --logits-out FILE MODEL [drelix options]\n", stderr);
    return 2;
  }
  std::vector<char*> args{argv[0]};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  try {
    const drelix::tools::StepLogits steps = drelix::tools::trace_greedy_steps(
        drelix::parse_command_line(static_cast<int>(args.size()), args.data()));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(steps.logits.data()),
              static_cast<std::streamsize>(steps.logits.size() * sizeof(float)));
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    nlohmann::json record;
    record["prompt_ids"] = steps.prompt_ids;
    record["token_ids"] = steps.token_ids;
    record["domain"] = steps.domain;
    record["vocab"] = steps.vocab;
    record["steps"] = steps.token_ids.size();
    record["round_tokens"] = steps.round_tokens;
    std::printf("%s\n", record.dump().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "drelix-step-logits: %s\n", error.what());
    return 1;
  }
  return 0;
}
