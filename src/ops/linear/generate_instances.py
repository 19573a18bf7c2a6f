#!/usr/bin/env python3
"""Emits the linear launch-template instances from their declarative tables.

Each family directory holds one `<family>_instances.table`; from it this
script writes the explicit instantiations grouped into translation units
(`<family>_instances_<n>.cu`), their declarations (`<family>_instances.cuh`),
the host table of instance launch shapes (`<family>_instance_table.h`) and the
parity-test manifest (`tests/emulation/linear_<family>_manifest.inc`), so no
instance is listed twice. `--check` reports stale outputs instead of writing.
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]
LINEAR = ROOT / "src" / "ops" / "linear"
PER_UNIT = 7

OUTPUTS = {
    "plain": "ops::LinearBf16Output",
    "attn_segments": "ops::LinearBf16SegmentedOutput<6144, 1024, 6144, 1024>",
    "gdn_segments": "ops::LinearBf16SegmentedOutput<8192, 4096>",
}
EPILOGUES = {"identity": "ops::LinearIdentityEpilogue", "residual": "ops::LinearResidualAddEpilogue"}
ROWS = {"identity": "ops::Q8SlicedKIdentityRows"}
BF16_SCHEDULES = {
    "gemv": "Bf16A16GemvSchedule",
    "simt": "Bf16A16SimtSchedule",
    "sliced_k": "Bf16A16SlicedKMmaSchedule",
    "mma": "Bf16A16MmaSchedule",
    "tma_mma": "Bf16A16TmaMmaSchedule",
}


def bf16_instance(row):
    schedule = f"{BF16_SCHEDULES[row['kind']]}<{row['values']}>"
    return f"Bf16ScheduleInstance<{schedule}, {row['k']}, {row['tokens']}, {'true' if row['exact'] else 'false'}>"


def q8_instance(row):
    return f"Q8A16SlicedKMmaSchedule<{row['values']}>"


def q8_mma_instance(row):
    return f"Q8A16MmaSchedule<{row['values']}>"


def q8_grouped_instance(row):
    return f"Q8A16GroupedSlicedKMmaSchedule<{row['values']}>"


FP8_KINDS = {  # kind: schedule, launch template, operand record
    "gemv": ("Fp8A16GemvSchedule", "launch_fp8_a16_gemv", "Fp8A16Operands"),
    "sliced_k": ("Fp8A16SlicedKMmaSchedule", "launch_fp8_a16_sliced_k", "Fp8A16Operands"),
    "simt": ("Fp8A16SimtSchedule", "launch_fp8_a16_simt", "Fp8A16Operands"),
    "mma": ("Fp8A16MmaSchedule", "launch_fp8_a16_mma", "Fp8A16Operands"),
    "a8": ("Fp8A8MmaSchedule", "launch_fp8_a8_mma", "Fp8A8Operands"),
}


def fp8_instance(row):
    schedule = FP8_KINDS[row["kind"]][0]
    # A SIMT schedule's static token count is its capacity (fourth value).
    tokens = row["values"].split(", ")[3] if row["kind"] == "simt" else 0
    return (f"Fp8ScheduleInstance<{schedule}<{row['values']}>, {row['k']}, {tokens}, "
            f"{'true' if row['exact'] else 'false'}>")


NVFP4_KINDS = {  # kind: schedule, launch template, operand record
    "gemv": ("Nvfp4A16GemvSchedule", "nvfp4_rows_launch", "Nvfp4A16Operands"),
    "simt": ("Nvfp4A16SimtSchedule", "nvfp4_rows_launch", "Nvfp4A16Operands"),
    "sliced_k": ("Nvfp4A16SlicedKMmaSchedule", "nvfp4_sliced_k_launch", "Nvfp4A16Operands"),
    "mma": ("Nvfp4A16MmaSchedule", "nvfp4_a16_mma_launch", "Nvfp4A16Operands"),
    "a4": ("Nvfp4A4MmaSchedule", "nvfp4_a4_mma_launch", "Nvfp4A4Operands"),
}


def nvfp4_instance(row):
    schedule = NVFP4_KINDS[row["kind"]][0]
    # A SIMT schedule's static token count is its capacity: the tokens per
    # block (fifth value), twice that with block order 1 (eleventh value).
    values = row["values"].split(", ")
    tokens = int(values[4]) * (2 if values[10] == "1" else 1) if row["kind"] == "simt" else 0
    return (f"Nvfp4ScheduleInstance<{schedule}<{row['values']}>, {row['k']}, {tokens}, "
            f"{'true' if row['exact'] else 'false'}>")


def q8_simt_instance(row):
    schedule = "Q8A16GemvSchedule" if row["kind"] == "gemv" else "Q8A16SimtSchedule"
    return f"{schedule}<{row['values']}>"


# Per family: table columns, the instance type, the launch function's
# parameters and body, the launch header and the host table's entry shape
# (and optionally the directory and the instances per unit).
FAMILIES = {
    "bf16": {
        "columns": ["name", "kind", "values", "k", "tokens", "exact", "output", "epilogue"],
        "instance": bf16_instance,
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
        "instance": q8_instance,
        "parameters": lambda r: (f"const ops::Q8LinearOperands& operands, const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, const {ROWS[r['rows']]}& rows, "
                                 "cudaStream_t stream"),
        "body": lambda r: f"q8_sliced_k_launch<{q8_instance(r)}>(operands, output, epilogue, rows, stream);",
        "launch_header": "ops/linear/q8/q8_sliced_k_launch.cuh",
        "schedules_header": "ops/linear/q8/q8_schedules.h",
        "entry": ("Q8InstanceEntry", "Q8SlicedKShape", lambda r: f"Q8SlicedKShape::of<{q8_instance(r)}>()"),
        "manifest": lambda r: f"{r['kind']}, {r['output']}, {r['epilogue']}, {r['rows']}",
    },
    "q8_mma": {
        "dir": "q8",
        "columns": ["name", "kind", "values", "output", "epilogue", "rows"],
        "instance": q8_mma_instance,
        "parameters": lambda r: (f"const ops::Q8LinearOperands& operands, const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, "
                                 f"const ops::Q8MmaIdentityRows<ops::detail::{q8_mma_instance(r)}>& rows, "
                                 "cudaStream_t stream"),
        "body": lambda r: f"q8_mma_launch<{q8_mma_instance(r)}>(operands, output, epilogue, rows, stream);",
        "launch_header": "ops/linear/q8/q8_mma_launch.cuh",
        "schedules_header": "ops/linear/q8/q8_schedules.h",
        "entry": ("Q8MmaInstanceEntry", "Q8MmaShape", lambda r: f"Q8MmaShape::of<{q8_mma_instance(r)}>()"),
        "manifest": lambda r: f"{r['kind']}, {r['output']}, {r['epilogue']}, {r['rows']}",
    },
    "q8_grouped": {
        "dir": "q8",
        "columns": ["name", "kind", "values", "output", "epilogue"],
        "instance": q8_grouped_instance,
        "parameters": lambda r: (f"const ops::Q8LinearOperands& operands, const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, cudaStream_t stream"),
        "body": lambda r: f"q8_grouped_sliced_k_launch<{q8_grouped_instance(r)}>(operands, output, epilogue, stream);",
        "launch_header": "ops/linear/q8/q8_grouped_sliced_k_launch.cuh",
        "schedules_header": "ops/linear/q8/q8_schedules.h",
        "entry": ("Q8GroupedInstanceEntry", "Q8GroupedShape",
                  lambda r: f"Q8GroupedShape::of<{q8_grouped_instance(r)}>()"),
        "manifest": lambda r: f"{r['kind']}, {r['output']}, {r['epilogue']}",
    },
    "fp8": {
        "columns": ["name", "kind", "values", "k", "exact", "output", "epilogue"],
        "instance": fp8_instance,
        "parameters": lambda r: (f"const ops::{FP8_KINDS[r['kind']][2]}& operands, "
                                 f"const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, const ops::Fp8IdentityRows& rows, "
                                 "cudaStream_t stream"),
        "body": lambda r: f"{FP8_KINDS[r['kind']][1]}<{fp8_instance(r)}>(operands, output, epilogue, rows, stream);",
        "launch_header": "ops/linear/fp8/fp8_template_launch.cuh",
        "schedules_header": "ops/linear/fp8/fp8_schedules.h",
        "entry": ("Fp8InstanceEntry", "Fp8LaunchShape", lambda r: f"{fp8_instance(r)}::shape()"),
        "manifest": lambda r: f"{r['kind']}, {r['k']}, {int(r['exact'])}, {r['output']}, {r['epilogue']}",
    },
    "nvfp4": {
        "columns": ["name", "kind", "values", "k", "exact", "output", "epilogue"],
        "instance": nvfp4_instance,
        "parameters": lambda r: (f"const ops::{NVFP4_KINDS[r['kind']][2]}& operands, "
                                 f"const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, const ops::Nvfp4IdentityRows& rows, "
                                 "cudaStream_t stream"),
        "body": lambda r: (f"{NVFP4_KINDS[r['kind']][1]}<{nvfp4_instance(r)}>(operands, output, epilogue, rows, "
                           "stream);"),
        "launch_header": "ops/linear/nvfp4/nvfp4_template_launch.cuh",
        "schedules_header": "ops/linear/nvfp4/nvfp4_schedules.h",
        "extra_header": "ops/linear/nvfp4/nvfp4_operands.h",
        "entry": ("Nvfp4InstanceEntry", "Nvfp4LaunchShape", lambda r: f"{nvfp4_instance(r)}::shape()"),
        "manifest": lambda r: f"{r['kind']}, {r['k']}, {int(r['exact'])}, {r['output']}, {r['epilogue']}",
        "per_unit": 12,
        # The route units reach plain identity instances by table index.
        "launchers": lambda r: ("NVFP4_OTHER" if r["output"] != "plain"
                                else ("NVFP4_A4" if r["kind"] == "a4" else "NVFP4_A16")
                                + ("_ADD" if r["epilogue"] == "residual" else "")),
    },
    "q8_simt": {
        "dir": "q8",
        "columns": ["name", "kind", "values", "output", "epilogue"],
        "instance": q8_simt_instance,
        "parameters": lambda r: (f"const ops::Q8LinearOperands& operands, const {OUTPUTS[r['output']]}& output, "
                                 f"const {EPILOGUES[r['epilogue']]}& epilogue, cudaStream_t stream"),
        "body": lambda r: f"q8_{r['kind']}_launch<{q8_simt_instance(r)}>(operands, output, epilogue, stream);",
        "launch_header": "ops/linear/q8/q8_simt_launch.cuh",
        "schedules_header": "ops/linear/q8/q8_simt_schedules.h",
        "entry": ("Q8SimtInstanceEntry", "Q8SimtShape", lambda r: f"{q8_simt_instance(r)}::shape()"),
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
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) != len(config["columns"]):
            sys.exit(f"{path}:{number}: expected {len(config['columns'])} columns")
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
                sys.exit(f"{path}:{number}: duplicate instance name {row['name']}")
            rows.append(row)
    return rows


def outputs(family):
    config = FAMILIES[family]
    rows = read_table(family)
    directory = config.get("dir", family)
    banner = (f"// generated by src/ops/linear/generate_instances.py from {family}_instances.table, do not edit\n"
              "// clang-format off\n")
    files = {}
    decls = [banner, "#pragma once\n", "#include <cuda_runtime.h>\n\n",
             '#include "core/tensor.h"\n', '#include "core/weight_view.h"\n',
             '#include "ops/linear/common/epilogue.cuh"\n', '#include "ops/linear/common/template_operands.h"\n',
             f'#include "{config["schedules_header"]}"\n',
             *([f'#include "{config["extra_header"]}"\n'] if "extra_header" in config else []), "\n",
             "namespace ops::detail {\n"]
    decls += [f"void launch_{family}_{r['name']}({config['parameters'](r)});\n" for r in rows]
    decls.append("}  // namespace ops::detail\n")
    files[LINEAR / directory / f"{family}_instances.cuh"] = "".join(decls)

    entry, shape, shape_of = config["entry"]
    table = [banner, "#pragma once\n", f'#include "{config["schedules_header"]}"\n\n', "namespace ops::detail {\n\n",
             f"struct {entry} {{\n  const char* name;\n  {shape} shape;\n}};\n\n",
             f"inline constexpr {entry} k{''.join(p.capitalize() for p in family.split('_'))}Instances[] = {{\n"]
    table += [f'    {{"{r["name"]}", {shape_of(r)}}},\n' for r in rows]
    table.append("};\n\n}  // namespace ops::detail\n")
    files[LINEAR / directory / f"{family}_instance_table.h"] = "".join(table)

    per_unit = config.get("per_unit", PER_UNIT)
    for unit in range((len(rows) + per_unit - 1) // per_unit):
        body = [banner, f'#include "ops/linear/{directory}/{family}_instances.cuh"\n',
                f'#include "{config["launch_header"]}"\n\n', "namespace ops::detail {\n\n"]
        for r in rows[unit * per_unit:(unit + 1) * per_unit]:
            body.append(f"void launch_{family}_{r['name']}({config['parameters'](r)}) {{\n  {config['body'](r)}\n}}\n\n")
        body.append("}  // namespace ops::detail\n")
        files[LINEAR / directory / f"{family}_instances_{unit}.cu"] = "".join(body)

    if "launchers" in config:
        launchers = [banner, "// In the order of the instance table; one macro per row.\n"]
        launchers += [f"{config['launchers'](r)}({r['name']})\n" for r in rows]
        files[LINEAR / directory / f"{family}_launchers.inc"] = "".join(launchers)

    manifest = [banner, f"// CASE(name, launch function, {', '.join(config['columns'][1:2] + [c for c in config['columns'] if c not in ('name', 'kind', 'values')])})\n"]
    manifest += [f"CASE({r['name']}, launch_{family}_{r['name']}, {config['manifest'](r)})\n" for r in rows]
    files[ROOT / "tests" / "emulation" / f"linear_{family}_manifest.inc"] = "".join(manifest)
    return files


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    for family in FAMILIES:
        files = outputs(family)
        existing = set((LINEAR / FAMILIES[family].get("dir", family)).glob(f"{family}_instances_*.cu"))
        for path in sorted(existing - set(files)):
            stale.append(path)
            if not check:
                path.unlink()
        for path, text in files.items():
            if not path.exists() or path.read_text() != text:
                stale.append(path)
                if not check:
                    path.write_text(text)
    if check and stale:
        sys.exit("stale generated instances (run src/ops/linear/generate_instances.py): " +
                 " ".join(str(p.relative_to(ROOT)) for p in stale))


if __name__ == "__main__":
    main()
