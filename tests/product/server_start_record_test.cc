/*
 * Checks the helpers behind the server start record, then the record itself. The command line is
 * masked before it is stored in ServeOptions, and build_server_start_record reaches it through the
 * pointer in ServerStartInputs. The device test injects CUDA failures through shared host controls
 * and resets them before and after its queries, so that no fault carries over into another test.
 */
#include "product/server_start_record.h"

#include <gtest/gtest.h>

#include "device/host_control.h"
#include "product/request_log.h"

namespace drelix::serve {
namespace {

using nlohmann::json;

TEST(ServerStartRecord, CommandLineMasksTheApiKeyInBothForms) {
  // The key comes once as the argument after the option and once behind an equals sign. Just the
  // value is replaced, so seven arguments stay seven.
  const char* argv[] = {"drelix-serve", "m.drelix", "--api-key", "s3cret", "--api-key=t0ken", "--port", "9"};
  const auto masked = masked_command_line(7, argv);
  EXPECT_EQ(masked, (std::vector<std::string>{"drelix-serve", "m.drelix", "--api-key", "<redacted>",
                                              "--api-key=<redacted>", "--port", "9"}));
}

TEST(ServerStartRecord, VersionAndUuidFormats) {
  // CUDA packs a version as 1000 * major + 10 * minor: 12080 is 12 and 80 / 10, hence 12.8.
  EXPECT_EQ(format_cuda_version(12080), "12.8");
  EXPECT_EQ(format_cuda_version(13000), "13.0");
  EXPECT_EQ(format_cuda_version(13030), "13.3");
  EXPECT_EQ(format_cuda_version(0), "");
  const unsigned char uuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};
  // The bytes print as lower-case hex in groups of 4, 2, 2, 2 and 6, and 01 keeps its leading
  // zero.
  EXPECT_EQ(format_gpu_uuid(uuid), "GPU-01234567-89ab-cdef-0011-2233445566ff");
}

TEST(ServerStartRecord, DeviceIdentityLeavesFailedQueriesEmpty) {
  host::reset_controls();
  const DeviceIdentity ok = query_device_identity(0);
  EXPECT_EQ(ok.compute_capability_major, 12);
  EXPECT_EQ(ok.compute_capability_minor, 0);
  EXPECT_FALSE(ok.gpu_name.empty());
  EXPECT_EQ(ok.gpu_uuid.rfind("GPU-", 0), 0u);
  EXPECT_EQ(ok.cuda_compile_version, "13.0");
  // The driver version and the device properties come from separate calls. Their failure leaves
  // the fields they fill at empty or zero, while the runtime version is still reported.
  host::inject_fault("cudaDriverGetVersion", 1, cudaErrorInsufficientDriver);
  host::inject_fault("cudaGetDeviceProperties", 1, cudaErrorInvalidDevice);
  const DeviceIdentity failed = query_device_identity(0);
  host::reset_controls();
  EXPECT_EQ(failed.cuda_driver_version, "");
  EXPECT_FALSE(failed.cuda_runtime_version.empty());
  EXPECT_EQ(failed.gpu_name, "");
  EXPECT_EQ(failed.total_device_memory_bytes, 0u);
  EXPECT_EQ(failed.compute_capability_major, 0);
}

TEST(ServerStartRecord, DefaultsGiveNullsAndTheKeyIsNeverWritten) {
  ServeOptions options;
  const char* argv[] = {"drelix-serve", "m.drelix", "--api-key", "s3cret"};
  options.argv = masked_command_line(4, argv);
  options.api_key = "s3cret";
  options.artifact_path = "m.drelix";
  ServerStartInputs in;
  in.options = &options;
  in.engine_options.context_cache.device_state_slots = 2;
  in.engine_options.max_concurrency = 3;
  in.engine_options.kv_dtype = 2;
  in.sampling_defaults.thinking.temperature = 0.6f;
  in.public_model_id = "qwen";
  const json r = build_server_start_record("id", 1, in);
  const std::string text = serialize_record(r);
  // The search runs over the whole serialized record, so a key that slipped into any member would
  // be found, not just one in argv.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(r["argv"][3], "<redacted>");
  EXPECT_EQ(r["server"]["api_key_configured"], true);
  EXPECT_TRUE(r["server"]["default_thinking"].is_null());
  EXPECT_TRUE(r["server"]["default_preserve_thinking"].is_null());
  for (const auto& [name, value] : r["sampling_defaults"]["server_overrides"].items())
    EXPECT_TRUE(value.is_null()) << name;
  EXPECT_EQ(r["sampling_defaults"]["omitted_seed"], "random");
  EXPECT_EQ(r["sampling_defaults"]["thinking"]["temperature"], 0.6000000238418579);
  EXPECT_TRUE(r["memory"]["vision_workspace"].is_null());
  EXPECT_TRUE(r["artifact"]["size_bytes"].is_null());
  EXPECT_EQ(r["engine"]["kv_cache"], "fp8-e4m3-row256");
  // 2 device state slots from the cache options plus 3 for max_concurrency.
  EXPECT_EQ(r["engine"]["context_cache"]["total_device_state_slots"], 5);
  EXPECT_EQ(r["engine"]["proposal_head"], "full");
  std::vector<std::string> keys;
  for (const auto& [name, value] : r.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"argv", "artifact", "artifact_type", "engine", "environment", "event",
                                            "memory", "sampling_defaults", "schema_version", "server",
                                            "server_instance_id", "timestamp_unix_ms"}));

  options.default_enable_thinking = false;
  options.default_preserve_thinking = true;
  // in still points at options, so the two changes above reach this record. An explicit false must
  // stay distinct from unset, which gave null.
  const json both = build_server_start_record("id", 1, in);
  EXPECT_EQ(both["server"]["default_thinking"], false);
  EXPECT_EQ(both["server"]["default_preserve_thinking"], true);
}

}  // namespace
}  // namespace drelix::serve
