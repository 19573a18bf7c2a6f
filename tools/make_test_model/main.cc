// drelix-make-test-model: writes a generated Qwen3.5 test model artifact.
//   drelix-make-test-model --out PATH [--model
//   tiny|tiny-mtp|tiny-mtp-echo|tiny-moe|tiny-vision|tiny-vision-mtp-echo|tiny-dflash|tiny-dflash2|
//   tiny-vision-dflash|tiny-vision-dflash2|tiny-vision-mtp-probe|tiny-vision-dflash-probe|
//   tiny-vision-dflash2-probe|real-geometry|real-geometry-moe|real-geometry-mtp|
//   real-geometry-vision|real-geometry-a-nvfp4|real-geometry-a-fp8|real-geometry-a-q4q5|
//   real-geometry-a-bf16|
//   layer-pair-a-nvfp4|layer-pair-a-fp8|layer-pair-a-q4q5|layer-pair-a-bf16-attention|
//   real-geometry-dflash|layer-pair-a-nvfp4-dflash2|real-geometry-spec-dflash|
//   real-geometry-a-spec-dflash2]
//                          [--seed N] [--format bf16|q4_g64_fp16|...] [--part-bytes N]
#include <cstdio>
#include <exception>
#include <string>

#include "artifact/format_names.h"
#include "test_models/test_model.h"

namespace {

int usage() {
  std::fputs(
      "usage: drelix-make-test-model --out PATH [--model "
      "tiny|tiny-mtp|tiny-mtp-echo|tiny-moe|tiny-vision|tiny-vision-mtp-echo|tiny-dflash|tiny-dflash2|\n"
      "                              tiny-vision-dflash|tiny-vision-dflash2|tiny-vision-mtp-probe|\n"
      "                              tiny-vision-dflash-probe|tiny-vision-dflash2-probe|\n"
      "                              real-geometry|real-geometry-moe|\n"
      "                              real-geometry-mtp|real-geometry-vision|real-geometry-a-nvfp4|\n"
      "                              real-geometry-a-fp8|real-geometry-a-q4q5|real-geometry-a-bf16|\n"
      "                              layer-pair-a-nvfp4|layer-pair-a-fp8|\n"
      "                              layer-pair-a-q4q5|layer-pair-a-bf16-attention|\n"
      "                              real-geometry-dflash|layer-pair-a-nvfp4-dflash2|\n"
      "                              real-geometry-spec-dflash|real-geometry-a-spec-dflash2]\n"
      "                              [--seed N]\n"
      "                              [--format FORMAT] [--part-bytes N]\n"
      "FORMAT is an artifact format name (bf16, q4_g64_fp16, q5_g64_fp16, q6_g64_fp16, q8_g32_fp16,\n"
      "fp8_e4m3fn_row_bf16, nvfp4) for the tiny models' projection matrices and output head.\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  drelix::tools::TestModelOptions options;
  std::string out;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) return usage();
      const std::string value = argv[++i];
      if (arg == "--out") {
        out = value;
      } else if (arg == "--model") {
        options.model = value;
      } else if (arg == "--seed") {
        options.seed = std::stoull(value);
      } else if (arg == "--format") {
        options.matrix_format = drelix::artifact::parse_qtype(value);
      } else if (arg == "--part-bytes") {
        options.part_payload_bytes = std::stoull(value);
      } else {
        return usage();
      }
    }
    if (out.empty()) return usage();
    for (const auto& path : drelix::tools::write_test_model(out, options)) std::printf("%s\n", path.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "drelix-make-test-model: %s\n", error.what());
    return 1;
  }
  return 0;
}
