#!/usr/bin/env python3
"""Emits the linear launch-template instances from their declarative tables.

Each family directory holds one `<family>_instances.table`; from it this
script writes the explicit instantiations grouped into translation units
(`<family>_instances_<n>.cu`), their declarations (`<family>_instances.cuh`),
the host table of instance launch shapes (`<family>_instance_table.h`) and the
parity-test manifest (`tests/emulation/linear_<family>_manifest.inc`), so no
instance is listed twice. `--check` reports stale outputs instead of writing.
"""
import sys

from linear_families import LINEAR, ROOT, SCHEDULES, banner, table_lines, write_outputs

PER_UNIT = 7

OUTPUTS = {
    "plain": "ops::LinearBf16Output",
    "attn_segments": "ops::LinearBf16SegmentedOutput<6144, 1024, 6144, 1024>",
    "gdn_segments": "ops::LinearBf16SegmentedOutput<8192, 4096>",
    "gdn_a_segments": "ops::LinearBf16SegmentedOutput<10240, 6144>",
    "qkv_segments": "ops::LinearBf16SegmentedOutput<4096, 1024, 1024>",
}
EPILOGUES = {"identity": "ops::LinearIdentityEpilogue", "residual": "ops::LinearResidualAddEpilogue"}
ROWS = {"identity": "ops::Q8SlicedKIdentityRows"}


def schedule(fmt, row):
    return SCHEDULES[fmt][row["kind"]].of(row["values"])


def bf16_instance(row):
    return f"Bf16ScheduleInstance<{schedule('bf16', row)}, {row['k']}, {row['tokens']}, {'true' if row['exact'] else 'false'}>"


def fp8_instance(row):
    # A SIMT schedule's static token count is its capacity (fourth value).
    tokens = row["values"].split(", ")[3] if row["kind"] == "simt" else 0
    return f"Fp8ScheduleInstance<{schedule('fp8', row)}, {row['k']}, {tokens}, {'true' if row['exact'] else 'false'}>"


def nvfp4_instance(row):
    # A SIMT schedule's static token count is its capacity: the tokens per
    # block (fifth value), twice that with block order 1 (eleventh value).
    values = row["values"].split(", ")
    tokens = int(values[4]) * (2 if values[10] == "1" else 1) if row["kind"] == "simt" else 0
    return f"Nvfp4ScheduleInstance<{schedule('nvfp4', row)}, {row['k']}, {tokens}, {'true' if row['exact'] else 'false'}>"


def q8_instance(row):
    return schedule("q8", row)


def q8_shape(row):
    return SCHEDULES["q8"][row["kind"]].shape_of(q8_instance(row))


# Per family: table columns, the launch function's
# parameters and body, the launch header and the host table's entry shape
# (and optionally the directory and the instances per unit).
FAMILIES = {
    "bf16": {
        "columns": ["name", "kind", "values", "k", "tokens", "exact", "output", "epilogue"],
        "parameters": lambda r: (f"const drelix::Tensor& x, const drelix::Weight& weight, "
                                 f"const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, cudaStream_t stream"),
        "body": lambda r: f"bf16_template_launch<{bf16_instance(r)}>(x, weight, output, epilogue, stream);",
        "launch_header": "ops/linear/bf16/bf16_template_launch.cuh",
        "schedules_header": "ops/linear/bf16/bf16_schedules.h",
        "entry": ("Bf16InstanceEntry", "Bf16LaunchShape", lambda r: f"{bf16_instance(r)}::shape()"),
        "manifest": lambda r: f"{r['k']}, {r['kind']}, {r['output']}, {r['epilogue']}",
    },
    "q8": {
        "columns": ["name", "kind", "values", "output", "epilogue", "rows"],
        "parameters": lambda r: (f"const ops::Q8LinearOperands& operands, const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, const {ROWS[r['rows']]}& rows, "
                                 "cudaStream_t stream"),
        "body": lambda r: f"q8_sliced_k_launch<{q8_instance(r)}>(operands, output, epilogue, rows, stream);",
        "launch_header": "ops/linear/q8/q8_sliced_k_launch.cuh",
        "schedules_header": "ops/linear/q8/q8_schedules.h",
        "entry": ("Q8InstanceEntry", "Q8SlicedKShape", q8_shape),
        "manifest": lambda r: f"{r['kind']}, {r['output']}, {r['epilogue']}, {r['rows']}",
    },
    "q8_mma": {
        "dir": "q8",
        "columns": ["name", "kind", "values", "output", "epilogue", "rows"],
        "parameters": lambda r: (f"const ops::Q8LinearOperands& operands, const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, "
                                 f"const ops::Q8MmaIdentityRows<ops::detail::{q8_instance(r)}>& rows, "
                                 "cudaStream_t stream"),
        "body": lambda r: f"q8_mma_launch<{q8_instance(r)}>(operands, output, epilogue, rows, stream);",
        "launch_header": "ops/linear/q8/q8_mma_launch.cuh",
        "schedules_header": "ops/linear/q8/q8_schedules.h",
        "entry": ("Q8MmaInstanceEntry", "Q8MmaShape", q8_shape),
        "manifest": lambda r: f"{r['kind']}, {r['output']}, {r['epilogue']}, {r['rows']}",
    },
    "q8_grouped": {
        "dir": "q8",
        "columns": ["name", "kind", "values", "output", "epilogue"],
        "parameters": lambda r: (f"const ops::Q8LinearOperands& operands, const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, cudaStream_t stream"),
        "body": lambda r: f"q8_grouped_sliced_k_launch<{q8_instance(r)}>(operands, output, epilogue, stream);",
        "launch_header": "ops/linear/q8/q8_grouped_sliced_k_launch.cuh",
        "schedules_header": "ops/linear/q8/q8_schedules.h",
        "entry": ("Q8GroupedInstanceEntry", "Q8GroupedShape", q8_shape),
        "manifest": lambda r: f"{r['kind']}, {r['output']}, {r['epilogue']}",
    },
    "fp8": {
        "columns": ["name", "kind", "values", "k", "exact", "output", "epilogue"],
        "parameters": lambda r: (f"const ops::{SCHEDULES['fp8'][r['kind']].operands}& operands, "
                                 f"const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, const ops::Fp8IdentityRows& rows, "
                                 "cudaStream_t stream"),
        "body": lambda r: f"{SCHEDULES['fp8'][r['kind']].launch}<{fp8_instance(r)}>(operands, output, epilogue, rows, stream);",
        "launch_header": "ops/linear/fp8/fp8_template_launch.cuh",
        "schedules_header": "ops/linear/fp8/fp8_schedules.h",
        "entry": ("Fp8InstanceEntry", "Fp8LaunchShape", lambda r: f"{fp8_instance(r)}::shape()"),
        "manifest": lambda r: f"{r['kind']}, {r['k']}, {int(r['exact'])}, {r['output']}, {r['epilogue']}",
    },
    "nvfp4": {
        "columns": ["name", "kind", "values", "k", "exact", "output", "epilogue"],
        "parameters": lambda r: (f"const ops::{SCHEDULES['nvfp4'][r['kind']].operands}& operands, "
                                 f"const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, const ops::Nvfp4IdentityRows& rows, "
                                 "cudaStream_t stream"),
        "body": lambda r: (f"{SCHEDULES['nvfp4'][r['kind']].launch}<{nvfp4_instance(r)}>(operands, output, epilogue, rows, "
                           "stream);"),
        "launch_header": "ops/linear/nvfp4/nvfp4_template_launch.cuh",
        "schedules_header": "ops/linear/nvfp4/nvfp4_schedules.h",
        "extra_header": "ops/linear/nvfp4/nvfp4_operands.h",
        "entry": ("Nvfp4InstanceEntry", "Nvfp4LaunchShape", lambda r: f"{nvfp4_instance(r)}::shape()"),
        "manifest": lambda r: f"{r['kind']}, {r['k']}, {int(r['exact'])}, {r['output']}, {r['epilogue']}",
        "per_unit": 12,
        # The route units reach instances by table index: every row's launch
        # function, in table order (each unit keeps those of its type).
        "launchers": lambda r: "NVFP4_INSTANCE",
    },
    "q8_simt": {
        "dir": "q8",
        "columns": ["name", "kind", "values", "output", "epilogue"],
        "parameters": lambda r: (f"const ops::Q8LinearOperands& operands, const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, cudaStream_t stream"),
        "body": lambda r: f"q8_{r['kind']}_launch<{q8_instance(r)}>(operands, output, epilogue, stream);",
        "launch_header": "ops/linear/q8/q8_simt_launch.cuh",
        "schedules_header": "ops/linear/q8/q8_simt_schedules.h",
        "entry": ("Q8SimtInstanceEntry", "Q8SimtShape", q8_shape),
        "manifest": lambda r: f"{r['kind']}, {r['output']}, {r['epilogue']}",
    },
}

# The plain linear units' FP8 instances: the fp8 family's forms in a table of
# their own (tested through the routes' band edges), a dozen per unit.
FAMILIES["fp8_linear"] = dict(FAMILIES["fp8"], dir="fp8", per_unit=12,
                              entry=("Fp8LinearInstanceEntry", "Fp8LaunchShape",
                                     lambda r: f"{fp8_instance(r)}::shape()"))


def read_table(family):
    config = FAMILIES[family]
    rows, keys = [], set()
    path = LINEAR / config.get("dir", family) / f"{family}_instances.table"
    for where, fields in table_lines(path):
        if len(fields) != len(config["columns"]):
            sys.exit(f"{where}: expected {len(config['columns'])} columns")
        line_row = dict(zip(config["columns"], fields))
        line_row["values"] = line_row["values"].replace(",", ", ")
        # A static K column "a/b/c" stands for one row per K, named
        # <name>_k<K>, adjacent so that they share a translation unit.
        expanded = [line_row]
        if "/" in line_row.get("k", ""):
            expanded = [dict(line_row, name=f"{line_row['name']}_k{k}", k=k) for k in line_row["k"].split("/")]
        for row in expanded:
            for key in ("k", "tokens"):
                if key in row:
                    row[key] = int(row[key])
            if "exact" in row:
                row["exact"] = row["exact"] == "1"
            key = tuple(v for c, v in row.items() if c != "name")
            if key in keys:
                continue  # one instantiation serves every row that names it
            keys.add(key)
            if any(r["name"] == row["name"] for r in rows):
                sys.exit(f"{where}: duplicate instance name {row['name']}")
            rows.append(row)
    return rows


def outputs(family):
    config = FAMILIES[family]
    rows = read_table(family)
    directory = config.get("dir", family)
    head = banner("generate_instances.py", f"{family}_instances.table")
    files = {}
    decls = [head, "#pragma once\n", "#include <cuda_runtime.h>\n\n",
             '#include "core/tensor.h"\n', '#include "core/weight_view.h"\n',
             '#include "ops/linear/common/epilogue.cuh"\n', '#include "ops/linear/common/template_operands.h"\n',
             f'#include "{config["schedules_header"]}"\n',
             *([f'#include "{config["extra_header"]}"\n'] if "extra_header" in config else []), "\n",
             "namespace ops::detail {\n"]
    decls += [f"void launch_{family}_{r['name']}({config['parameters'](r)});\n" for r in rows]
    decls.append("}  // namespace ops::detail\n")
    files[LINEAR / directory / f"{family}_instances.cuh"] = "".join(decls)

    entry, shape, shape_of = config["entry"]
    table = [head, "#pragma once\n", f'#include "{config["schedules_header"]}"\n\n', "namespace ops::detail {\n\n",
             f"struct {entry} {{\n  const char* name;\n  {shape} shape;\n}};\n\n",
             f"inline constexpr {entry} k{''.join(p.capitalize() for p in family.split('_'))}Instances[] = {{\n"]
    table += [f'    {{"{r["name"]}", {shape_of(r)}}},\n' for r in rows]
    table.append("};\n\n}  // namespace ops::detail\n")
    files[LINEAR / directory / f"{family}_instance_table.h"] = "".join(table)

    per_unit = config.get("per_unit", PER_UNIT)
    for unit in range((len(rows) + per_unit - 1) // per_unit):
        body = [head, f'#include "ops/linear/{directory}/{family}_instances.cuh"\n',
                f'#include "{config["launch_header"]}"\n\n', "namespace ops::detail {\n\n"]
        for r in rows[unit * per_unit:(unit + 1) * per_unit]:
            body.append(f"void launch_{family}_{r['name']}({config['parameters'](r)}) {{\n  {config['body'](r)}\n}}\n\n")
        body.append("}  // namespace ops::detail\n")
        files[LINEAR / directory / f"{family}_instances_{unit}.cu"] = "".join(body)

    if "launchers" in config:
        launchers = [head, "// In the order of the instance table; one macro per row.\n"]
        launchers += [f"{config['launchers'](r)}({r['name']})\n" for r in rows]
        files[LINEAR / directory / f"{family}_launchers.inc"] = "".join(launchers)

    manifest = [head, f"// CASE(name, launch function, {', '.join(config['columns'][1:2] + [c for c in config['columns'] if c not in ('name', 'kind', 'values')])})\n"]
    manifest += [f"CASE({r['name']}, launch_{family}_{r['name']}, {config['manifest'](r)})\n" for r in rows]
    files[ROOT / "tests" / "emulation" / f"linear_{family}_manifest.inc"] = "".join(manifest)
    return files


def main():
    files, obsolete = {}, set()
    for family in FAMILIES:
        produced = outputs(family)
        existing = set((LINEAR / FAMILIES[family].get("dir", family)).glob(f"{family}_instances_*.cu"))
        obsolete |= existing - set(produced)
        files.update(produced)
    write_outputs(files, "--check" in sys.argv[1:], "generate_instances.py", "instances", obsolete)


if __name__ == "__main__":
    main()
