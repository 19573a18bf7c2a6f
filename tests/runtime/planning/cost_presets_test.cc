/*
 * Feeds preset JSON to the parser and compares the machines it returns, or the text of the
 * exception it throws. The string builders nest: coefficients go into an entry, entries and a
 * transfer table into a machine, and machines into a document, so that a case can spell out just
 * the level it changes. Error messages begin with or contain the source name passed by the caller,
 * and most go on with a path into the document. Lists built in code skip the JSON step and go
 * straight to validate_machine_cost_presets.
 */
#include "runtime/planning/cost_presets.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace drelix::runtime {
namespace {

constexpr const char* kDirection = R"({"batch_ns": 1, "operation_ns": 2, "ns_per_byte_q32": 3})";
constexpr const char* kCoefficients =
    R"({"chunk_ns": 10, "token_ns_q32": 11, "attention_pair_ns_q32": 12,
        "vision_item_ns": 13, "vision_patch_ns_q32": 14})";

// The three directions share one table, so a value read back from it cannot tell them apart. The
// lab-gpu preset in the profile tests has nine different numbers for that.
std::string transfer() {
  return std::string(R"({"d2h": )") + kDirection + R"(, "h2d": )" + kDirection +
         R"(, "d2d": )" + kDirection + "}";
}

// The signature is pasted between quotes without escaping, so it must not contain a quote or a
// backslash.
std::string entry(const std::string& signature = "abc") {
  return R"({"prefill_signature": ")" + signature + R"(", "coefficients": )" + kCoefficients + "}";
}

// The class name gets its quotes here, but the other two arguments are raw JSON. That lets a case
// pass null, an array or a broken object in their place. The default empty prefill list is
// accepted because the default transfer table already supplies cost data.
std::string machine(const std::string& hardware_class = "gpu-a", const std::string& transfer_json = transfer(),
                    const std::string& prefill = "[]") {
  return R"({"hardware_class": ")" + hardware_class + R"(", "transfer": )" + transfer_json +
         R"(, "prefill": )" + prefill + "}";
}

// Takes the inside of the machines array without its brackets; an empty string therefore gives a
// document with no machines.
std::string document(const std::string& machines) {
  return R"({"schema_version": 3, "artifact_type": "drelix_context_cost_presets", "machines": [)" +
         machines + "]}";
}

TEST(ContextCostPresetsTest, ParsesAWholeDocument) {
  // The signature s1 occurs under both machines, which is allowed because signatures need to be
  // unique within one hardware class. The second machine also carries the optional provenance
  // members, whose contents are free-form as long as each is an object.
  const std::string text = document(
      machine("gpu-a", transfer(), "[" + entry("s1") + ", " + entry("s2") + "]") + ", " +
      R"({"hardware_class": "gpu-b", "transfer": null, "prefill": [)" +
      R"({"prefill_signature": "s1", "coefficients": )" + kCoefficients +
      R"(, "provenance": {"tool": "bench", "nested": [1, {"x": null}]}}], "transfer_provenance": {}})");
  const auto presets = parse_context_cost_presets(text, "p.json");
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].hardware_class, "gpu-a");
  EXPECT_TRUE(presets[0].has_transfer);
  EXPECT_EQ(presets[0].transfer[2].ns_per_byte_q32, 3u);
  ASSERT_EQ(presets[0].prefill.size(), 2u);
  EXPECT_EQ(presets[0].prefill[1].prefill_signature, "s2");
  EXPECT_EQ(presets[0].prefill[1].coefficients.vision_patch_ns_q32, 14u);
  // A null table is reported as absent, not as a table of zero costs, so that a resolver can keep
  // the transfer costs it already has.
  EXPECT_FALSE(presets[1].has_transfer);
  EXPECT_EQ(presets[1].prefill[0].coefficients.chunk_ns, 10u);
}

TEST(ContextCostPresetsTest, AcceptedEdgeCases) {
  EXPECT_TRUE(parse_context_cost_presets(document(""), "p").empty());
  // One nonzero member is enough for a direction to count as measured; the other two may be zero.
  const std::string d = R"({"batch_ns": 0, "operation_ns": 0, "ns_per_byte_q32": 1})";
  const std::string sparse = R"({"d2h": )" + d + R"(, "h2d": )" + d + R"(, "d2d": )" + d + "}";
  EXPECT_EQ(parse_context_cost_presets(document(machine("g", sparse)), "p").size(), 1u);
  EXPECT_EQ(parse_context_cost_presets(document(machine("g", "null", "[" + entry() + "]")), "p").size(), 1u);
  // This is 2^64 - 1, the largest value a field can hold. The refusals below include the same
  // number plus one.
  const std::string big = R"({"batch_ns": 18446744073709551615, "operation_ns": 0, "ns_per_byte_q32": 0})";
  const std::string big_transfer = R"({"d2h": )" + big + R"(, "h2d": )" + big + R"(, "d2d": )" + big + "}";
  EXPECT_EQ(parse_context_cost_presets(document(machine("g", big_transfer)), "p")[0].transfer[1].batch_ns,
            18446744073709551615ull);
  // The JSON reader keeps the later of two equal members.
  const auto twice = parse_context_cost_presets(
      R"({"schema_version": 2, "schema_version": 3, "artifact_type": "drelix_context_cost_presets", "machines": []})",
      "p");
  // Version 2 alone would be refused, so getting a result at all shows that the second member, 3,
  // was the one read.
  EXPECT_TRUE(twice.empty());
}

TEST(ContextCostPresetsTest, RefusalsCarryTheirMessages) {
  const std::string m = "p.json.machines[0]";
  // The other two directions have costs, which shows that each direction is judged by itself and
  // not by the sum of the table.
  const std::string zero_d2h = R"({"d2h": {"batch_ns": 0, "operation_ns": 0, "ns_per_byte_q32": 0}, "h2d": )" +
                               std::string(kDirection) + R"(, "d2d": )" + kDirection + "}";
  // Text and Vision costs are checked as separate groups: this entry has a chunk cost but zero in
  // both vision members, and the next one has the reverse.
  const std::string no_vision =
      R"([{"prefill_signature": "s", "coefficients": {"chunk_ns": 1, "token_ns_q32": 0,
          "attention_pair_ns_q32": 0, "vision_item_ns": 0, "vision_patch_ns_q32": 0}}])";
  const std::string no_text =
      R"([{"prefill_signature": "s", "coefficients": {"chunk_ns": 0, "token_ns_q32": 0,
          "attention_pair_ns_q32": 0, "vision_item_ns": 1, "vision_patch_ns_q32": 0}}])";
  // An object left open after its two header members, so that a case appends the rest together
  // with the closing brace.
  const std::string head = R"({"schema_version": 3, "artifact_type": "drelix_context_cost_presets", )";
  struct Case {
    std::string text;
    std::string message;
  };
  // Inputs with two faults fix the order of the checks. With both header members missing,
  // schema_version is named before artifact_type. A missing d2d is reported before the empty d2h
  // beside it is examined, so the three names are looked up before any contents. A provenance of
  // the wrong type is reported before empty coefficients. Of the unknown members comment and b,
  // the message names b although it stands later in the text.
  const Case cases[] = {
      {"[1, 2", "invalid context-cost preset JSON in p.json: "},
      {"", "invalid context-cost preset JSON in p.json: "},
      {"[]", "p.json must be an object"},
      {R"({"schema_version": 3, "machines": []})", "p.json is missing 'artifact_type'"},
      {R"({"machines": []})", "p.json is missing 'schema_version'"},
      {head + R"("machines": [], "comment": "x", "b": 1})", "p.json contains unknown member 'b'"},
      {R"({"schema_version": 3.0, "artifact_type": "drelix_context_cost_presets", "machines": []})",
       "p.json.schema_version must be an unsigned integer"},
      {R"({"schema_version": -3, "artifact_type": "drelix_context_cost_presets", "machines": []})",
       "p.json.schema_version must be an unsigned integer"},
      {R"({"schema_version": 2, "artifact_type": "drelix_context_cost_presets", "machines": []})",
       "unsupported context-cost preset schema_version in p.json"},
      {R"({"schema_version": 3, "artifact_type": "", "machines": []})",
       "p.json.artifact_type must be a nonempty string"},
      {R"({"schema_version": 3, "artifact_type": "other", "machines": []})",
       "invalid context-cost artifact_type in p.json"},
      {head + R"("machines": {}})", "p.json.machines must be an array"},
      {document("7"), m + " must be an object"},
      {document(R"({"hardware_class": "g", "prefill": []})"), m + " is missing 'transfer'"},
      {document(R"({"hardware_class": "g", "transfer": null, "prefill": [], "comment": 1})"),
       m + " contains unknown member 'comment'"},
      {document(R"({"hardware_class": "g", "transfer": null, "prefill": [], "transfer_provenance": 1})"),
       m + ".transfer_provenance must be an object"},
      {document(machine("")), m + ".hardware_class must be a nonempty string"},
      {document(R"({"hardware_class": 5, "transfer": null, "prefill": []})"),
       m + ".hardware_class must be a nonempty string"},
      {document(machine("g", "[]")), m + ".transfer must be an object"},
      {document(machine("g", R"({"d2h": {}, "h2d": {}})")), m + ".transfer is missing 'd2d'"},
      {document(machine("g", R"({"d2h": {"batch_ns": 1, "operation_ns": 1}, "h2d": {}, "d2d": {}})")),
       m + ".transfer.d2h is missing 'ns_per_byte_q32'"},
      {document(machine("g", R"({"d2h": {"batch_ns": 1, "operation_ns": 1.5, "ns_per_byte_q32": 1}, "h2d": {}, "d2d": {}})")),
       m + ".transfer.d2h.operation_ns must be an unsigned integer"},
      {document(machine("g", R"({"d2h": {"batch_ns": 18446744073709551616, "operation_ns": 1, "ns_per_byte_q32": 1}, "h2d": {}, "d2d": {}})")),
       m + ".transfer.d2h.batch_ns must be an unsigned integer"},
      {document(machine("g", R"({"d2h": {"batch_ns": 1e3, "operation_ns": 1, "ns_per_byte_q32": 1}, "h2d": {}, "d2d": {}})")),
       m + ".transfer.d2h.batch_ns must be an unsigned integer"},
      {document(machine("g", zero_d2h)), m + ".transfer.d2h has no measurable cost"},
      {document(machine("g", "null")), m + " contains no cost data"},
      {document(machine("g", transfer(), "{}")), m + ".prefill must be an array"},
      {document(machine("g", transfer(), "[3]")), m + ".prefill[0] must be an object"},
      {document(machine("g", transfer(), R"([{"prefill_signature": "s", "coefficients": {}, "provenance": []}])")),
       m + ".prefill[0].provenance must be an object"},
      {document(machine("g", transfer(), "[" + entry("") + "]")),
       m + ".prefill[0].prefill_signature must be a nonempty string"},
      {document(machine("g", transfer(), R"([{"prefill_signature": "s", "coefficients": {"chunk_ns": 1}}])")),
       m + ".prefill[0].coefficients is missing 'token_ns_q32'"},
      {document(machine("g", transfer(), R"([{"prefill_signature": "s", "coefficients": {"chunk_ns": -1,
          "token_ns_q32": 0, "attention_pair_ns_q32": 0, "vision_item_ns": 1, "vision_patch_ns_q32": 0}}])")),
       m + ".prefill[0].coefficients.chunk_ns must be an unsigned integer"},
      {document(machine("g", transfer(), no_vision)), m + ".prefill[0].coefficients has no Vision cost"},
      {document(machine("g", transfer(), no_text)), m + ".prefill[0].coefficients has no text cost"},
      {document(machine("g") + ", " + machine("g", "null", "[" + entry() + "]")),
       "duplicate context-cost hardware_class: g"},
      {document(machine("g", transfer(), "[" + entry("s") + ", " + entry("s") + "]")),
       "duplicate context-cost prefill identity: g/s"},
  };
  for (const Case& c : cases) {
    try {
      parse_context_cost_presets(c.text, "p.json");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& error) {
      const std::string what = error.what();
      // A message for malformed JSON goes on with a detail after the colon, so the table gives its
      // beginning and the comparison stops there. The other messages must match in full.
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(what.starts_with(c.message)) << what;
      } else {
        EXPECT_EQ(what, c.message) << c.text;
      }
    }
  }
}

TEST(ContextCostPresetsTest, ValidationOfBuiltLists) {
  MachineCostPreset empty_class;
  empty_class.has_transfer = true;
  // Two of the three directions are given a cost and the third is left alone. The missing name is
  // still the first thing reported.
  empty_class.transfer[0] = {1, 0, 0};
  empty_class.transfer[1] = {1, 0, 0};
  EXPECT_THROW(
      {
        try {
          validate_machine_cost_presets({empty_class}, "src");
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "src.machines[0].hardware_class is empty");
          // Thrown again so that the enclosing EXPECT_THROW sees it. The inner handler checks the
          // text and the macro checks the type, and also fails if nothing was thrown.
          throw;
        }
      },
      std::invalid_argument);
  // With the name filled in, validation gets as far as the transfer table. A built list has no
  // JSON member names, so the path says transfer[2] where the parser would say transfer.d2d.
  empty_class.hardware_class = "g";
  try {
    validate_machine_cost_presets({empty_class}, "src");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "src.machines[0].transfer[2] has no measurable cost");
  }
  MachineCostPreset unnamed;
  unnamed.hardware_class = "g";
  // The coefficients hold both a text cost and a Vision cost, which leaves the empty signature as
  // the fault to report.
  unnamed.prefill.push_back({"", {1, 0, 0, 1, 0}});
  try {
    validate_machine_cost_presets({unnamed}, "src");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "src.machines[0].prefill has an empty identity");
  }
}

TEST(ContextCostPresetsTest, HostileInputIsBounded) {
  // The brackets are never closed, yet the error is about depth and not about a truncated text:
  // the limit takes effect on the way down, before the end of the input is reached.
  std::string deep(100000, '[');
  try {
    parse_context_cost_presets(deep, "p");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "invalid context-cost preset JSON in p: nesting exceeds 64 levels");
  }
  // Nesting inside a free-form provenance object is allowed up to the bound.
  std::string nested = "1";
  // The provenance object is itself at level 6, after the document, the machines array, the
  // machine, the prefill array and the entry. 58 arrays inside it reach level 64 exactly, which is
  // still accepted.
  for (int i = 0; i < 58; ++i) nested = "[" + nested + "]";
  const std::string ok = document(machine("g", "null", R"([{"prefill_signature": "s", "coefficients": )" +
                                                           std::string(kCoefficients) +
                                                           R"(, "provenance": {"x": )" + nested + "}}]"));
  EXPECT_EQ(parse_context_cost_presets(ok, "p").size(), 1u);
  // One byte over the limit. The parser throws std::invalid_argument for it, whereas
  // read_context_cost_preset_file reports a file of this size with std::runtime_error.
  const std::string huge(kMaxContextCostPresetBytes + 1, ' ');
  EXPECT_THROW(parse_context_cost_presets(huge, "p"), std::invalid_argument);
}

}  // namespace
}  // namespace drelix::runtime
