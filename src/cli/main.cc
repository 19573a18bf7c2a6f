// drelix: command-line generator. Until the engine lands this prints usage.
#include <cstdio>
#include <string>

namespace {

std::string print_usage(const std::string& program) {
  std::string text = "usage: " + program;
  text +=
      " <model.drelix> (--prompt <text>|--messages <messages.json>)\n"
      "       [--max-context N] [--kv-capacity N|auto] [--prefill-chunk N] [--max-new N]\n"
      "       [--device N]\n"
      "       [--kv-dtype bf16|int8|fp8|nvfp4|k8v4] [--spec mtp|dflash|dflash2 --draft-tokens N]\n"
      "       [--lm-head-draft]\n"
      "       [--temperature F] [--top-p F] [--top-k N] [--min-p F]\n"
      "       [--presence-penalty F] [--frequency-penalty F] [--seed N] [--greedy]\n"
      "       [--stop-token-id N]... [--stop <text>]... [--reasoning-stop <text>]...\n"
      "       [--chat-template FILE]\n"
      "       [--raw-output] [--print-token-ids] [--no-thinking] [--thinking-budget N]\n"
      "       [--reasoning-effort none|minimal|low|medium|high|xhigh|max] [--vision]\n"
      "       [--no-cuda-graph]\n"
      "       [--log-level trace|debug|info|warning|error|critical|off]\n"
      "\n"
      "Streams answer content to stdout and reasoning plus diagnostics to stderr.\n"
      "Structured message content accepts text, image/image_url, and video/video_url parts;\n"
      "media sources may be local paths, HTTP(S) URLs, or base64 data URIs.\n"
      "--vision enables image/video input and loads the fixed Vision GPU allocations.\n"
      "--thinking-budget caps model-origin thinking tokens; inserted control tokens count toward --max-new.\n"
      "--kv-capacity auto leaves 1024 MiB of sizing headroom.\n"
      "Sampling defaults come from the loaded model and thinking mode; flags override individual fields.\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "drelix";
  std::fputs(print_usage(program).c_str(), stdout);
  return (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) ? 0 : 1;
}
