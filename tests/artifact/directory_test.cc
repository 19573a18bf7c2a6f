/*
 * Runs parse_directory, parse_json and the JSON and arithmetic helpers under GoogleTest. One valid
 * document is the baseline: some tests parse it and inspect the resulting Directory, while the
 * malformed cases start from a fresh copy, edit it slightly and compare the whole error text.
 * failure() turns the outcome of a parse into a string, so acceptance and refusal are compared in
 * the same way. Error wording and the order of checks are therefore part of what is tested:
 * rewording a message, or letting another check fire first, breaks a case.
 */
#include "artifact/directory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "artifact/artifact_error.h"
#include "artifact/json_checks.h"

namespace drelix::artifact {
namespace {

using nlohmann::json;

// The numbers are tied to the assertions below. The files hold 4096 + 1024 = 5120 payload bytes; w
// has 4 * 8 = 32 bf16 elements and fills bytes 0 to 63, r fills 256 to 265 and s fills 4096 to
// 4099. Objects stand in ascending offset order. The mutations address files and objects by
// position, so inserting or reordering entries here changes what they hit.
json valid_directory() {
  return json::parse(R"({
    "files": [{"path": null, "payload_bytes": 4096}, {"path": "m.part1", "payload_bytes": 1024}],
    "objects": [
      {"id": "w", "kind": "tensor", "shape": [4, 8], "format": "bf16", "layout": "contiguous_le_v1",
       "offset": 0, "bytes": 64},
      {"id": "r", "kind": "resource", "encoding": "raw_bytes_v1", "offset": 256, "bytes": 10},
      {"id": "s", "kind": "tensor", "shape": [], "format": "fp32", "layout": "contiguous_le_v1",
       "offset": 4096, "bytes": 4}],
    "components": {
      "text": {"config": {"a": 1}, "resources": {"tokenizer.json": "r"}, "proposal": {"domain": "full"}},
      "vision": {"config": {}, "target": "text"}},
    "bindings": {
      "p": {"object": "w"},
      "q": {"parts": [{"object": "w", "range": [0, 8]}, {"object": "w", "range": [4, 32]}]}},
    "uses": [
      {"parameter": "p", "input": "x", "activation_policy": "AllowA8",
       "auxiliaries": {"activation_input_divisor": {"object": "s"}}},
      {"parameter": "p", "input": "y"}],
    "metadata": {"name": "tiny"}
  })");
}

// Returns the error text, or "<accepted>" when parsing succeeds; the parsed Directory is dropped.
// Another exception type is not caught and fails the calling test. The main file name is fixed to
// m.drelix, which is what makes the "main name reused" case a collision.
std::string failure(const json& root) {
  try {
    parse_directory(root, "m.drelix");
  } catch (const ArtifactError& error) {
    return error.what();
  }
  return "<accepted>";
}

TEST(Directory, ValidDirectoryIsFullyResolved) {
  const Directory d = parse_directory(valid_directory(), "m.drelix");
  ASSERT_EQ(d.files.size(), 2u);
  // A file's payload offset is the sum of the payloads before it: file 0 holds 4096 bytes, so file
  // 1 starts at 4096 and the total is 4096 + 1024 = 5120.
  EXPECT_EQ(d.files[1].payload_offset, 4096u);
  EXPECT_EQ(d.total_payload_bytes, 5120u);
  // object_index maps an id to its position in the objects array. Resources are resolved to the
  // same kind of index, so tokenizer.json gives 1, the position of r, and not the string "r".
  EXPECT_EQ(d.object_index.at("r"), 1u);
  EXPECT_EQ(d.component("text").resources.at("tokenizer.json"), 1u);
  EXPECT_EQ(d.component("text").proposal->domain, ProposalDomain::kFull);
  EXPECT_EQ(*d.component("vision").target, "text");
  EXPECT_TRUE(d.bindings.at("p").whole_object);
  EXPECT_EQ(d.bindings.at("p").logical_elements, 32u);
  // Range ends are exclusive: [0, 8] contributes 8 elements and [4, 32] contributes 28, which
  // makes 36 although w has 32. Elements 4 to 7 are counted twice.
  EXPECT_EQ(d.bindings.at("q").logical_elements, 36u);  // parts may overlap
  // Uses are keyed by parameter and input together, which is why p can occur twice, once with x
  // and once with y.
  const Use& use = d.uses.at({"p", "x"});
  EXPECT_EQ(use.activation_policy, ActivationPolicy::AllowA8);
  EXPECT_EQ(use.auxiliaries.at("activation_input_divisor").logical_elements, 1u);  // rank 0 counts 1
  // An omitted policy stays an empty optional, so a reader of the Directory can tell "not given"
  // from a policy that was chosen.
  EXPECT_FALSE(d.uses.at({"p", "y"}).activation_policy.has_value());
  EXPECT_EQ(d.metadata->at("name"), "tiny");
  // The document has no provenance member, yet the field can be dereferenced and holds an object.
  EXPECT_TRUE(d.provenance->is_object());
  EXPECT_EQ(std::string(d.tensor(0).id), "w");
  // Index 1 exists but is the resource r, so the tensor accessor must refuse it by kind. Index 3
  // is one past the last object, and mtp is a component the document does not declare.
  EXPECT_THROW(d.tensor(1), ArtifactError);
  EXPECT_THROW(d.object(3), ArtifactError);
  EXPECT_THROW(d.component("mtp"), ArtifactError);
}

// The JSON a directory holds is its own: a copy, a move and an assignment
// leave every other directory's configuration and metadata as they were.
TEST(Directory, CopiesOwnTheirJson) {
  const Directory parsed = parse_directory(valid_directory(), "m.drelix");
  // The writes that follow go through the copy's config and metadata. If copying shared the JSON
  // behind them, both edits would show up in parsed and the two checks after them would fail.
  Directory copy = parsed;
  (*copy.components.at("text").config)["hidden_size"] = 1;
  (*copy.metadata)["name"] = "other";
  EXPECT_NE(*parsed.components.at("text").config, *copy.components.at("text").config);
  EXPECT_EQ(parsed.metadata->at("name"), "tiny");

  // The moved-to directory must carry the edited values. Assigning to copy afterwards checks that
  // a moved-from Directory can be filled again, and that doing so leaves moved with its own
  // "other" and hidden_size.
  Directory moved = std::move(copy);
  EXPECT_EQ(moved.metadata->at("name"), "other");
  copy = parsed;
  EXPECT_EQ(copy.metadata->at("name"), "tiny");
  EXPECT_EQ(moved.components.at("text").config->at("hidden_size"), 1);
  // Default construction already provides JSON to dereference, without any parse: metadata starts
  // as an empty object, config as null.
  EXPECT_EQ(*Directory{}.metadata, json::object());
  EXPECT_TRUE(Component{}.config->is_null());
}

// One malformed document: mutate edits a fresh valid directory in place, message is the complete
// expected error text, and name merely labels a failing case.
struct Case {
  const char* name;
  std::function<void(json&)> mutate;
  std::string message;
};

// Several cases sit right at a limit. Object r at offset 63 overlaps the last byte of w, which
// ends at 64. Object s is 4 bytes long, so offset 5117 would end at 5121, one past the 5120
// payload bytes. Offset UINT64_MAX plus 4 does not fit in 64 bits and must be reported as an
// overflow, not wrap round to a small end that looks valid. A name of 256 characters and a shape
// of rank 17 are refused too.
TEST(Directory, MalformedDirectoriesFailWithTheirExactMessage) {
  const std::vector<Case> cases = {
      {"missing objects first",
       [](json& d) {
         // Two members are missing at once, and the message must name objects. This pins which of
         // them is reported first.
         d.erase("files");
         d.erase("objects");
       },
       "directory: missing objects"},
      {"unknown root member", [](json& d) { d["extra"] = 1; }, "directory: unknown member extra"},
      {"empty files", [](json& d) { d["files"] = json::array(); }, "files must be a nonempty array"},
      {"main path", [](json& d) { d["files"][0]["path"] = "m.drelix"; }, "files[0].path must be null"},
      {"slash in part", [](json& d) { d["files"][1]["path"] = "a/b"; },
       "invalid or duplicate sibling filename: a/b"},
      {"dotdot part", [](json& d) { d["files"][1]["path"] = ".."; },
       "invalid or duplicate sibling filename: .."},
      {"main name reused", [](json& d) { d["files"][1]["path"] = "m.drelix"; },
       "invalid or duplicate sibling filename: m.drelix"},
      {"hidden part", [](json& d) { d["files"][1]["path"] = ".p"; },
       "invalid or duplicate sibling filename: .p"},
      {"odd character", [](json& d) { d["files"][1]["path"] = "a b"; },
       "invalid or duplicate sibling filename: a b"},
      {"overlong name", [](json& d) { d["files"][1]["path"] = std::string(256, 'a'); },
       "invalid or duplicate sibling filename: " + std::string(256, 'a')},
      {"zero payload", [](json& d) { d["files"][1]["payload_bytes"] = 0; },
       "file payload bytes must be positive"},
      {"fractional payload", [](json& d) { d["files"][1]["payload_bytes"] = 1.5; },
       "file payload bytes must be a nonnegative integer"},
      {"file extra member", [](json& d) { d["files"][1]["x"] = 1; }, "file: unknown member x"},
      {"overlap", [](json& d) { d["objects"][1]["offset"] = 63; },
       "r: object overlaps, is out of order or exceeds payload"},
      {"past payload", [](json& d) { d["objects"][2]["offset"] = 5117; },
       "s: object overlaps, is out of order or exceeds payload"},
      {"offset overflow", [](json& d) { d["objects"][2]["offset"] = UINT64_MAX; }, "s overflows u64"},
      {"duplicate id", [](json& d) { d["objects"][2]["id"] = "w"; }, "duplicate object id w"},
      {"rank 17", [](json& d) { d["objects"][0]["shape"] = json(std::vector<int>(17, 1)); },
       "w: shape must have rank 0 through 16"},
      {"zero extent",
       [](json& d) {
         // A braced list of numbers becomes a JSON array, here the shape [4, 0]. The zero extent
         // is refused before the unchanged byte count of 64 can be reported as a mismatch.
         d["objects"][0]["shape"] = {4, 0};
       },
       "w must be positive"},
      {"shape overflow",
       [](json& d) {
         // The product is 2^80, so the element count has to be multiplied with an overflow check;
         // plain 64-bit arithmetic would wrap to 0.
         d["objects"][0]["shape"] = {1ull << 40, 1ull << 40};
       },
       "w overflows u64"},
      {"no kind", [](json& d) { d["objects"][0].erase("kind"); }, "invalid object descriptor"},
      {"odd kind", [](json& d) { d["objects"][0]["kind"] = "blob"; }, "unknown object kind blob"},
      {"tensor extra", [](json& d) { d["objects"][0]["encoding"] = "x"; }, "tensor: unknown member encoding"},
      {"resource missing", [](json& d) { d["objects"][1].erase("encoding"); }, "resource: missing encoding"},
      {"no text", [](json& d) { d["components"].erase("text"); }, "components must contain text"},
      {"vision proposal",
       [](json& d) {
         // Nested braces whose inner lists are pairs starting with a string become a JSON object,
         // so this is {"domain": "full"}. The proposal itself is well formed; it is refused
         // because of the component that carries it.
         d["components"]["vision"]["proposal"] = {{"domain", "full"}};
       },
       "only text may declare proposal"},
      {"full with rows", [](json& d) { d["components"]["text"]["proposal"]["rows"] = 3; },
       "proposal must be full without rows or indexed with positive rows"},
      {"indexed without rows", [](json& d) { d["components"]["text"]["proposal"]["domain"] = "indexed"; },
       "proposal must be full without rows or indexed with positive rows"},
      {"indexed zero rows",
       [](json& d) {
         // The rows member is present, so this passes the test of domain against rows and fails on
         // the value 0, with a different message from the case without rows.
         d["components"]["text"]["proposal"] = {{"domain", "indexed"}, {"rows", 0}};
       },
       "proposal rows must be positive"},
      {"missing target", [](json& d) { d["components"]["vision"]["target"] = "mtp"; },
       "vision: missing target mtp"},
      {"config not object", [](json& d) { d["components"]["vision"]["config"] = 1; },
       "vision: config must be an object"},
      {"resource is tensor", [](json& d) { d["components"]["text"]["resources"]["x"] = "w"; },
       "text/x: wrong object kind for w"},
      {"resource missing object", [](json& d) { d["components"]["text"]["resources"]["x"] = "zz"; },
       "text/x: missing object zz"},
      {"binding extra member", [](json& d) { d["bindings"]["p"]["more"] = 1; }, "p: missing parts"},
      {"binding to resource",
       [](json& d) {
         // The whole binding is replaced, so it has the valid single-object form and the refusal
         // comes from the kind of r.
         d["bindings"]["p"] = {{"object", "r"}};
       },
       "p: wrong object kind for r"},
      {"empty range",
       [](json& d) {
         // Start equals end, which selects no elements; an empty part is refused even though 5
         // lies inside the source.
         d["bindings"]["q"]["parts"][0]["range"] = {5, 5};
       },
       "q: Part exceeds source logical elements"},
      {"range past end",
       [](json& d) {
         // w has 32 elements and the end is exclusive, so 32 is the largest valid end and 33 the
         // first one refused.
         d["bindings"]["q"]["parts"][0]["range"] = {0, 33};
       },
       "q: Part exceeds source logical elements"},
      {"range of one", [](json& d) { d["bindings"]["q"]["parts"][0]["range"] = {0}; },
       "q: range must contain two integers"},
      {"binding not object", [](json& d) { d["bindings"]["p"] = 3; }, "p: expected Binding object"},
      {"use without binding", [](json& d) { d["uses"][1]["parameter"] = "z"; }, "z@y: missing parameter"},
      {"duplicate use", [](json& d) { d["uses"][1]["input"] = "x"; }, "p@x: duplicate Use"},
      {"policy case", [](json& d) { d["uses"][0]["activation_policy"] = "allowa8"; },
       "p@x: unknown activation policy allowa8"},
      {"auxiliary binding",
       [](json& d) {
         // An object without an "object" member is read as the parts form, hence "missing parts".
         // The prefix shows how nested errors are located: parameter@input, then the auxiliary's
         // name.
         d["uses"][0]["auxiliaries"]["activation_input_divisor"] = {{"x", 1}};
       },
       "p@x/activation_input_divisor: missing parts"},
      {"uses not array", [](json& d) { d["uses"] = json::object(); }, "uses must be an array"},
      {"metadata array", [](json& d) { d["metadata"] = json::array(); },
       "metadata and provenance must be objects"},
      {"empty name", [](json& d) { d["metadata"]["name"] = ""; },
       "metadata.name must be nonempty without NUL"},
  };
  // The document is rebuilt for each case so that edits do not pile up. EXPECT_EQ lets the loop go
  // on after a mismatch, and the case name tells which one failed.
  for (const Case& c : cases) {
    json root = valid_directory();
    c.mutate(root);
    EXPECT_EQ(failure(root), c.message) << c.name;
  }
}

// The accepting side of the overlap and payload limits. Object r starts at 64, exactly where w
// ends, and s ends at 5116 + 4 = 5120, exactly the payload size. The gap between r's end at 74 and
// s is allowed.
TEST(Directory, AdjacentGappedAndExactlyFittingObjectsPass) {
  json root = valid_directory();
  root["objects"][1]["offset"] = 64;    // adjacent to w
  root["objects"][2]["offset"] = 5116;  // ends exactly at the payload end
  EXPECT_EQ(failure(root), "<accepted>");
}

// nlohmann's default parsing accepts repeated member names, so parse_json has to detect them
// itself. The rule applies per object: "a" may appear in two sibling objects, but not twice in
// one, however deep that object lies.
TEST(ParseJson, RefusesRepeatedMembersAtAnyDepthAndDeepNesting) {
  const auto message = [](const std::string& text) {
    try {
      parse_json(text, "artifact directory");
    } catch (const ArtifactError& error) {
      return std::string(error.what());
    }
    return std::string("<accepted>");
  };
  EXPECT_EQ(message(R"({"a": 1, "a": 2})"), "artifact directory: duplicate JSON member a");
  EXPECT_EQ(message(R"({"x": [{"b": {"c": 1, "c": 1}}]})"), "artifact directory: duplicate JSON member c");
  EXPECT_EQ(message(R"({"x": {"a": 1}, "y": {"a": 1}})"), "<accepted>");
  // 64 nested arrays are the deepest input accepted; one more level is refused.
  EXPECT_EQ(message(std::string(64, '[') + std::string(64, ']')), "<accepted>");
  EXPECT_EQ(message(std::string(65, '[') + std::string(65, ']')),
            "artifact directory: JSON nesting exceeds 64 levels");
  // rfind with position 0 tests for a prefix. Just the start is compared because the rest is the
  // library's own description of the error. Trailing text after the value and comments both count
  // as parse errors.
  EXPECT_EQ(message("{} x").rfind("artifact directory: [json.exception.parse_error", 0), 0u);
  EXPECT_EQ(message("{/* c */}").rfind("artifact directory: [json.exception.parse_error", 0), 0u);
}

TEST(JsonChecks, IntegersStringsAndArithmetic) {
  const auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const ArtifactError& error) {
      return std::string(error.what());
    }
    return std::string("<ok>");
  };
  // 1.0 is refused although its value is whole, since it is stored as a floating-point number;
  // true is not taken as 1 either.
  for (const json& bad :
       {json(-1), json(1.0), json("1"), json(true), json(nullptr), json::array(), json::object()}) {
    EXPECT_EQ(message([&] { json_u64(bad, "n", false); }), "n must be a nonnegative integer") << bad.dump();
  }
  // The largest u64 must come back exactly, which a detour through a double or a signed integer
  // would not give.
  EXPECT_EQ(json_u64(json(UINT64_MAX), "n", true), UINT64_MAX);
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone, it would
  // end after "a" and be accepted.
  EXPECT_EQ(message([] { json_string(json(std::string("a\0b", 3)), "s"); }),
            "s must be nonempty without NUL");
  EXPECT_EQ(message([] { json_string(json(1), "s"); }), "s must be a string");
  EXPECT_EQ(message([] { require_members(json(1), {}, {}, "o"); }), "o must be an object");
  EXPECT_EQ(message([] { checked_add(UINT64_MAX, 1, "sum"); }), "sum overflows u64");
  // 2^32 * 2^32 is 2^64, one more than the largest u64.
  EXPECT_EQ(message([] { checked_mul(1ull << 32, 1ull << 32, "product"); }), "product overflows u64");
  EXPECT_EQ(message([] { align_up(1, 0, "a"); }), "a: zero alignment");
  // The next multiple of 4096 would be 2^64, so rounding up must report the overflow instead of
  // returning 0.
  EXPECT_EQ(message([] { align_up(UINT64_MAX - 2, 4096, "a"); }), "a overflows u64");
  EXPECT_EQ(align_up(4097, 4096, "a"), 8192u);
  // The alignment need not be a power of two: 10 rounds up to 12, the next multiple of 3.
  EXPECT_EQ(align_up(10, 3, "a"), 12u);
}

}  // namespace
}  // namespace drelix::artifact
