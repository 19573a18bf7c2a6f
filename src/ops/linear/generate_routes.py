#!/usr/bin/env python3
"""Emits the linear token-count routes and their band launchers from tables.

A format directory holds `<format>_routes.table`: the band launchers (a name,
a kind, the source unit that holds it, the schedule values) and, per shape
table row, its bands in increasing T. From it this script writes
- `<format>/<format>_bands.h`: the launcher declarations and the band list;
- `<format>/<format>_routes.cc`: the band list and the route functions
  (shared host code);
- `host/<format>_bands.cc`: the host backend's launchers, which run the
  band's plan through the reference linear;
- one `.cu` per source unit: the cuda backend's launchers;
- `tests/emulation/linear_<format>_band_manifest.inc`: every launcher, for
  the parity tests.
BF16 and FP8 bands name an instance of `bf16_instances.table` or
`fp8_instances.table` (read through generate_instances.py) instead of
schedule values; FP8 launchers also take the A8 workspace, and an FP8 route
names its path (`route <N>x<K> a16`). `--check` reports stale
outputs instead of writing.
"""
import sys

import generate_instances
from linear_families import LINEAR, ROOT, SCHEDULES, banner, table_lines, write_outputs

LAUNCHER_PARAMETERS = ("const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out, "
                       "cudaStream_t stream")

# Q8 band kinds: the schedule's kind, the band plan's kind and field, and the
# cuda launcher's body.
Q8_KINDS = {
    "sliced_k": ("sliced_k", "SlicedK", "sliced_k", "q8_sliced_k_band<{s}, {rows}>(x, weight, out, stream);"),
    "generic_sliced_k": ("sliced_k", "SlicedK", "sliced_k", "q8_generic_sliced_k_band<{s}>(x, weight, out, stream);"),
    "grouped": ("grouped", "GroupedSlicedK", "grouped",
                "q8_grouped_sliced_k_band<{s}, {rows}>(x, weight, out, stream);"),
    "mma": ("mma", "Mma", "mma", "q8_mma_band<{s}>(x, weight, out, stream);"),
    "own_mma": ("mma", "Mma", "mma", "q8_mma_band<{s}>(x, weight, out, stream);\n  CUDA_CHECK(cudaGetLastError());"),
    "simt": ("simt", "Simt", "simt", "q8_generic_simt_band<{s}>(x, weight, out, stream);"),
    "gemv": ("gemv", "Gemv", "simt", "q8_generic_gemv_band<{s}>(x, weight, out, stream);"),
}


def q8_schedule(band):
    return SCHEDULES["q8"][Q8_KINDS[band["kind"]][0]].of(band["values"])


def q8_band_value(band):
    schedule_kind, kind, field, _ = Q8_KINDS[band["kind"]]
    rows = f", .output_rows = {band['rows']}" if band["rows"] else ""
    shape = SCHEDULES["q8"][schedule_kind].shape_of(q8_schedule(band))
    return f"{{.kind = Q8BandKind::{kind}, .{field} = {shape}{rows}}}"


def q8_cuda_body(band):
    return Q8_KINDS[band["kind"]][3].format(s=q8_schedule(band), rows=band["rows"])


# BF16 bands run a named instance of bf16_instances.table (plain output,
# identity epilogue), whose launch function the instance units define.
def bf16_instance_row(band):
    for row in generate_instances.read_table("bf16"):
        if row["name"] == band["values"]:
            if row["output"] != "plain" or row["epilogue"] != "identity":
                sys.exit(f"bf16 band {band['name']}: instance {row['name']} is not a plain identity instance")
            return row
    sys.exit(f"bf16 band {band['name']}: no instance {band['values']}")


def bf16_band_value(band):
    return f"{{.shape = {generate_instances.bf16_instance(bf16_instance_row(band))}::shape()}}"


def bf16_cuda_body(band):
    return (f"launch_bf16_{bf16_instance_row(band)['name']}(x, weight, LinearBf16Output{{out.data, out.ne[0]}}, "
            "LinearIdentityEpilogue{}, stream);")


# FP8 bands run a named plain identity instance of fp8_linear_instances.table
# or fp8_instances.table; an A8 instance's band quantises the activations
# into the caller's workspace first.
def fp8_instance_row(band):
    for family in ("fp8_linear", "fp8"):
        for row in generate_instances.read_table(family):
            if row["name"] == band["values"]:
                if row["output"] != "plain" or row["epilogue"] != "identity":
                    sys.exit(f"fp8 band {band['name']}: instance {row['name']} is not a plain identity instance")
                return dict(row, family=family)
    sys.exit(f"fp8 band {band['name']}: no instance {band['values']}")


def fp8_band_value(band):
    return f"{{.shape = {generate_instances.fp8_instance(fp8_instance_row(band))}::shape()}}"


def fp8_cuda_body(band):
    row = fp8_instance_row(band)
    a8 = row["kind"] == "a8"
    operands = "fp8_a8_band_operands(x, weight, workspace, stream)" if a8 else "fp8_a16_band_operands(x, weight)"
    return (("" if a8 else "(void)workspace;\n  ") +
            f"launch_{row['family']}_{row['name']}({operands}, LinearBf16Output{{out.data, out.ne[0]}}, "
            "LinearIdentityEpilogue{}, Fp8IdentityRows{}, stream);")


# Q4, Q5 and Q6 bands: the band's plan of each kind and the cuda launcher.
# A pair band's values are two schedules, A|B.
NIBBLE_PLANS = {"gemv": "gemv", "simt": "simt_of", "sliced_k": "sliced_k_of", "mma": "mma_of",
                "mma_pair": "mma_pair_of"}


def nibble_schedules(fmt, band):
    kind = SCHEDULES[fmt][band["kind"]]
    return ", ".join(kind.of(v.strip()) for v in band["values"].split("|"))


def nibble_band_value(fmt):
    return lambda band: f"NibbleBand::{NIBBLE_PLANS[band['kind']]}<{nibble_schedules(fmt, band)}>()"


def nibble_cuda_body(fmt):
    return lambda band: f"nibble_{band['kind']}_band<{nibble_schedules(fmt, band)}>(x, weight, out, stream);"


def nibble_format(fmt):
    return {
        "kinds": set(SCHEDULES[fmt]),
        "band_value": nibble_band_value(fmt),
        "cuda_body": nibble_cuda_body(fmt),
        "plan_header": "ops/linear/common/nibble_band_plan.h",
        "launch_header": "ops/linear/common/nibble_launch.cuh",
        "band_type": "NibbleBand",
        "entry": f"{fmt.capitalize()}BandEntry",
        "host_run": "run_nibble_band_reference",
        "cap_message": None,
    }


FORMATS = {
    "q8": {
        "kinds": set(Q8_KINDS),
        "band_value": q8_band_value,
        "cuda_body": q8_cuda_body,
        "plan_header": "ops/linear/q8/q8_band_plan.h",
        "launch_header": "ops/linear/q8/q8_band_launch.cuh",
        "band_type": "Q8Band",
        "host_run": "run_q8_band_reference",
        "cap_message": "q8 linear: column extent exceeds 32768",
    },
    "bf16": {
        "kinds": {"instance"},
        "band_value": bf16_band_value,
        "cuda_body": bf16_cuda_body,
        "plan_header": "ops/linear/bf16/bf16_band_plan.h",
        "launch_header": "ops/linear/bf16/bf16_instances.cuh",
        "band_type": "Bf16Band",
        "host_run": "run_bf16_band_reference",
        "cap_message": None,
    },
    "fp8": {
        "kinds": {"instance"},
        "band_value": fp8_band_value,
        "cuda_body": fp8_cuda_body,
        "plan_header": "ops/linear/fp8/fp8_band_plan.h",
        "launch_headers": ["ops/linear/fp8/fp8_instances.cuh", "ops/linear/fp8/fp8_linear_instances.cuh"],
        "band_type": "Fp8Band",
        "host_run": "run_fp8_band_reference",
        "cap_message": None,
        # Launchers take the A8 workspace (null on A16 routes); a route
        # `route <N>x<K> <path>` is the lookup fp8_band_n<N>_k<K>_<path>.
        "launcher": "Fp8BandLauncher",
        "parameters": LAUNCHER_PARAMETERS.replace("cudaStream_t", "const Fp8A8Workspace* workspace, cudaStream_t"),
        "arguments": "x, weight, out, workspace, stream",
        "route_name": "band",
    },
    "q4": nibble_format("q4"),
    "q5": nibble_format("q5"),
    "q6": nibble_format("q6"),
}


def read_table(fmt):
    path = LINEAR / fmt / f"{fmt}_routes.table"
    bands, routes, route = {}, [], None
    for where, fields in table_lines(path):
        if fields[0] == "band":
            if len(fields) not in (5, 6) or fields[2] not in FORMATS[fmt]["kinds"]:
                sys.exit(f"{where}: expected band <name> <kind> <unit> <values> [<rows>]")
            name = fields[1]
            if name in bands:
                sys.exit(f"{where}: duplicate band {name}")
            bands[name] = {"name": name, "kind": fields[2], "unit": fields[3],
                           "values": fields[4].replace(",", ", "), "rows": int(fields[5]) if len(fields) == 6 else 0}
        elif fields[0] == "route":
            n, k = (int(v) for v in fields[1].split("x"))
            route = {"n": n, "k": k, "cap": fields[2:] == ["cap"], "mult4": fields[2:] == ["mult4"], "bands": []}
            route["suffix"] = f"_{fields[2]}" if fields[2:] and not (route["cap"] or route["mult4"]) else ""
            if route["cap"] and not FORMATS[fmt]["cap_message"]:
                sys.exit(f"{where}: {fmt} routes have no cap")
            routes.append(route)
        else:
            if route is None or fields[-1] not in bands or len(fields) not in (2, 3):
                sys.exit(f"{where}: expected <last T|-> [%4] <known band> inside a route")
            last = None if fields[0] == "-" else int(fields[0])
            route["bands"].append({"last": last, "multiple_of_4": fields[1:2] == ["%4"], "band": fields[-1]})
    for r in routes:
        if not r["bands"] or r["bands"][-1]["last"] is not None:
            sys.exit(f"{path}: route {r['n']}x{r['k']} must end with '-'")
    used = {b["band"] for r in routes for b in r["bands"]}
    unused = sorted(set(bands) - used)
    if unused:
        sys.exit(f"{path}: bands no route returns: {' '.join(unused)}")
    return list(bands.values()), routes


def route_body(fmt, route):
    lines = []
    if route["cap"]:
        lines.append(f'  if (t > 32768) throw std::invalid_argument("{FORMATS[fmt]["cap_message"]}");')
    if route["mult4"]:
        lines.append(f'  if (t > 131072 || t % 4 != 0)\n'
                     f'    throw std::invalid_argument("{fmt} linear: T must be a multiple of 4 in [4,131072]");')
    for b in route["bands"]:
        target = f"launch_{fmt}_{b['band']}"
        if b["last"] is None:
            lines.append(f"  return {target};")
        elif b["multiple_of_4"]:
            lines.append(f"  if (t <= {b['last']} && t % 4 == 0) return {target};")
        else:
            lines.append(f"  if (t <= {b['last']}) return {target};")
    return "\n".join(lines)


def outputs(fmt):
    config = FORMATS[fmt]
    bands, routes = read_table(fmt)
    head = banner("generate_routes.py", f"{fmt}_routes.table")
    entry = config.get("entry", f"{config['band_type']}Entry")
    launcher = config.get("launcher", "LinearLauncher")
    parameters = config.get("parameters", LAUNCHER_PARAMETERS)
    arguments = config.get("arguments", "x, weight, out, stream")
    files = {}

    header = [head, "#pragma once\n", "#include <span>\n\n", '#include "ops/linear/linear_routes.h"\n',
              f'#include "{config["plan_header"]}"\n\n', "namespace ops::detail {\n\n"]
    header += [f"void launch_{fmt}_{b['name']}({parameters});\n" for b in bands]
    header.append(f"\nstruct {entry} {{\n  const char* name;\n  {launcher} launch;\n  {config['band_type']} band;\n}};\n\n")
    header.append(f"// Every band launcher the {fmt} routes return, in table order.\n")
    header.append(f"std::span<const {entry}> {fmt}_bands();\n\n")
    if "route_name" in config:
        header.append("// The route lookups: the band launcher of each token count.\n")
        header += [f"{launcher} {fmt}_{config['route_name']}_n{r['n']}_k{r['k']}{r['suffix']}(int t);\n"
                   for r in routes]
        header.append("\n")
    header.append("}  // namespace ops::detail\n")
    files[LINEAR / fmt / f"{fmt}_bands.h"] = "".join(header)

    shared = [head, "#include <stdexcept>\n\n", f'#include "ops/linear/{fmt}/{fmt}_bands.h"\n',
              '#include "ops/linear/linear_route_table.h"\n\n', "namespace ops::detail {\n\n",
              f"std::span<const {entry}> {fmt}_bands() {{\n  static constexpr {entry} kBands[] = {{\n"]
    shared += [f'      {{"{b["name"]}", launch_{fmt}_{b["name"]}, {config["band_value"](b)}}},\n' for b in bands]
    shared.append("  };\n  return kBands;\n}\n\n")
    for r in routes:
        name = f"{fmt}_{config.get('route_name', 'route')}_n{r['n']}_k{r['k']}{r['suffix']}"
        shared.append(f"{launcher} {name}(int t) {{\n{route_body(fmt, r)}\n}}\n\n")
    shared.append("}  // namespace ops::detail\n")
    files[LINEAR / fmt / f"{fmt}_routes.cc"] = "".join(shared)

    host = [head, f'#include "ops/linear/{fmt}/{fmt}_bands.h"\n', '#include "ops/linear/host/linear_band_reference.h"\n\n',
            "namespace ops::detail {\n\n"]
    for i, b in enumerate(bands):
        host.append(f"void launch_{fmt}_{b['name']}({parameters}) {{\n"
                    f"  {config['host_run']}({fmt}_bands()[{i}].band, {arguments});\n}}\n\n")
    host.append("}  // namespace ops::detail\n")
    files[LINEAR / "host" / f"{fmt}_bands.cc"] = "".join(host)

    units = {}
    for b in bands:
        units.setdefault(b["unit"], []).append(b)
    for unit, members in units.items():
        body = [head, "#include <cuda_runtime.h>\n\n", '#include "core/cuda_check.h"\n',
                *[f'#include "{h}"\n' for h in config.get("launch_headers", [config.get("launch_header")])],
                f'#include "ops/linear/{fmt}/{fmt}_bands.h"\n\n',
                "namespace ops::detail {\n\n"]
        for b in members:
            call = config["cuda_body"](b)
            body.append(f"void launch_{fmt}_{b['name']}({parameters}) {{\n  {call}\n}}\n\n")
        body.append("}  // namespace ops::detail\n")
        files[LINEAR / fmt / f"{unit}.cu"] = "".join(body)

    # FP8 bands name the instance they run in the place of their kind.
    third = (lambda b: b["values"]) if fmt == "fp8" else (lambda b: b["kind"])
    manifest = [head, f"// CASE(name, launch function, {'instance' if fmt == 'fp8' else 'kind'})\n"]
    manifest += [f"CASE({b['name']}, launch_{fmt}_{b['name']}, {third(b)})\n" for b in bands]
    files[ROOT / "tests" / "emulation" / f"linear_{fmt}_band_manifest.inc"] = "".join(manifest)
    return files


def main():
    files = {}
    for fmt in FORMATS:
        files.update(outputs(fmt))
    write_outputs(files, "--check" in sys.argv[1:], "generate_routes.py", "routes")


if __name__ == "__main__":
    main()
