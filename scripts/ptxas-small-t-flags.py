#!/usr/bin/env python3
"""Compares, with ptxas, the small-T partial kernels that read their flags at
run time (the int8 tiled kernel: the row count, the batch and row-limit flags
and the input form; the compressed partials: the batch and row-limit flags
and the input form) with the same instances with those values at compile
time: registers, spill bytes, stack frame and resident blocks per
multiprocessor (64K registers, 100 KB shared memory with 1 KB reserved a
block, 1536 threads). The compile-time forms are written into a temporary
directory from the kernel headers (the flags made template values); nothing
in the tree changes. A measurement for docs/kernels.md; needs nvcc, no GPU.
usage: scripts/ptxas-small-t-flags.py [--jobs N]
"""
import argparse
import collections
import pathlib
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
CACHE = ROOT / "src/ops/softmax_attention/dense/causal_cache"
CUDA = CACHE / "cuda"
# The int8 instances the tile selection launches and the row counts each serves.
I8_ROWS = {(16, 1, 8, 32): [1, 2], (16, 2, 8, 32): [3, 4], (16, 2, 16, 32): [4], (16, 3, 6, 32): [5, 6],
           (16, 3, 12, 32): [5, 6], (16, 3, 24, 32): [5, 6], (16, 3, 12, 64): [6], (24, 1, 8, 32): [1, 2],
           (24, 2, 8, 32): [3, 4, 5], (24, 2, 16, 32): [4, 5], (24, 2, 32, 32): [5], (24, 3, 6, 32): [6, 7, 8],
           (24, 3, 12, 32): [6, 7, 8], (24, 3, 24, 32): [6, 7, 8], (24, 3, 12, 64): [6, 7, 8]}
UNITS = {"fp8": "kFp8", "nvfp4": "kNvfp4", "k8v4": "kK8v4"}


def replace(text, old, new):
    if old not in text:
        sys.exit(f"ptxas-small-t-flags.py: the kernel source changed; update the pattern: {old[:60]!r}")
    return text.replace(old, new)


def flags(n):
    return ["true" if n & bit else "false" for bit in (4, 2, 1)]


def compile_time_sources(out):
    text = (CUDA / "small_t_compressed_kernel.cuh").read_text()
    text = replace(text, "template <int Kind, int Hq, int T, int Warps, int KvTile>\n__device__ __forceinline__ void "
                   "small_t_compressed_block(Flags f, const detail::CausalSmallTArgs& a) {",
                   "template <int Kind, int Hq, int T, int Warps, int KvTile, bool kB, bool kL, bool kA>\n"
                   "__device__ __forceinline__ void small_t_compressed_block(Flags, const detail::CausalSmallTArgs& a) {\n"
                   "  constexpr Flags f{kB, kL};")
    text = replace(text, "  if (a.k_new != 0) {", "  if constexpr (kA) {")
    for unit, kind in UNITS.items():
        text = replace(text, f"template <int Hq, int T, int Warps, int MinBlocks, int KvTile>\n__global__ void "
                       f"__launch_bounds__(32 * Warps, MinBlocks)\n    causal_attention_small_t_{unit}_tiled_kernel(",
                       f"template <int Hq, int T, int Warps, int MinBlocks, int KvTile, bool kB, bool kL, bool kA>\n"
                       f"__global__ void __launch_bounds__(32 * Warps, MinBlocks)\n"
                       f"    causal_attention_small_t_{unit}_tiled_kernel(")
        text = replace(text, f"small_t_compressed_block<causal_cache::{kind}, Hq, T, Warps, KvTile>(f, a);",
                       f"small_t_compressed_block<causal_cache::{kind}, Hq, T, Warps, KvTile, kB, kL, kA>(f, a);")
    (out / "ct_compressed.cuh").write_text(text)
    text = (CUDA / "small_t_i8_kernel.cuh").read_text()
    text = replace(text, "template <int Hq, int RB, int kWarps, int kKvTile>\n__global__ void __launch_bounds__(32 * "
                   "kWarps, (kWarps <= 8 ? 2 : 1))\n    causal_attention_small_t_i8_tiled_kernel(SmallTLaunch c, "
                   "detail::CausalSmallTArgs a) {",
                   "template <int Hq, int RB, int kWarps, int kKvTile, int T, bool kB, bool kL, bool kA>\n"
                   "__global__ void __launch_bounds__(32 * kWarps, (kWarps <= 8 ? 2 : 1))\n"
                   "    causal_attention_small_t_i8_tiled_kernel(SmallTLaunch c_in, detail::CausalSmallTArgs a) {\n"
                   "  const SmallTLaunch c{T, c_in.splits, kB, kL};")
    text = replace(text, "  if (a.k_new != 0) {", "  if constexpr (kA) {")
    (out / "ct_i8.cuh").write_text(text)
    units = []
    tiles = [line.split("#")[0].split() for line in (CACHE / "small_t_compressed_tiles.table").read_text().splitlines()]
    inst = [f"template __global__ void causal_attention_small_t_{u}_tiled_kernel<{hq}, {t}, {w}, {mb}, {kv}, "
            f"{', '.join(flags(n))}>(Flags, detail::CausalSmallTArgs);"
            for u, hq, t, w, mb, kv, _ in (f for f in tiles if f) for n in range(8)]
    for i in range(0, len(inst), 56):
        p = out / f"ct_compressed_{i // 56}.cu"
        p.write_text(f'#include "{out}/ct_compressed.cuh"\nnamespace ops::kernel::small_t_compressed {{\n' +
                     "\n".join(inst[i:i + 56]) + "\n}\n")
        units.append(p)
    inst = [f"template __global__ void causal_attention_small_t_i8_tiled_kernel<{hq}, {rb}, {w}, {kv}, {t}, "
            f"{', '.join(flags(n))}>(SmallTLaunch, detail::CausalSmallTArgs);"
            for (hq, rb, w, kv), ts in I8_ROWS.items() for t in ts for n in range(8)]
    for i in range(0, len(inst), 64):
        p = out / f"ct_i8_{i // 64}.cu"
        p.write_text(f'#include "{out}/ct_i8.cuh"\nnamespace ops::kernel::small_t {{\n' +
                     "\n".join(inst[i:i + 64]) + "\n}\n")
        units.append(p)
    return units


def ptxas(unit):
    result = subprocess.run([str(ROOT / "scripts/ptxas-attention.sh"), str(unit)], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(result.stdout + result.stderr)
    rows = []
    for line in result.stdout.splitlines():
        parts = line.split("\t")
        store, load = (int(x) for x in parts[3].split(" / "))
        rows.append((parts[1], int(parts[2]), store + load, int(parts[4]), int(parts[5])))
    return rows


def blocks(regs, threads, static_smem, dynamic_smem):
    per_warp = (regs * 32 + 255) // 256 * 256
    return min(65536 // (per_warp * (threads // 32)), 100 * 1024 // (static_smem + dynamic_smem + 1024),
               1536 // threads)


def template_args(name):
    return [a.strip() for a in re.search(r"<([^()]*)>\(", name).group(1).split(",")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=3)
    jobs = parser.parse_args().jobs
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp)
        units = compile_time_sources(out)
        run_time = sorted(CUDA.glob("small_t_compressed_instances_*.cu")) + [CUDA / "small_t_i8.cu"]
        with ThreadPoolExecutor(jobs) as pool:
            results = list(pool.map(ptxas, run_time + units))
    rows = [r for unit in results for r in unit if "tiled_kernel" in r[0]]
    dynamic = {}
    for line in (CACHE / "small_t_compressed_tiles.table").read_text().splitlines():
        f = line.split("#")[0].split()
        if f:
            dynamic[(f[0], f[1], f[2])] = int(f[6])
    groups = collections.defaultdict(lambda: {"run": None, "compile": []})
    for name, regs, spill, stack, smem in rows:
        a = template_args(name)
        unit = re.search(r"small_t_(fp8|nvfp4|k8v4|i8)_tiled", name).group(1)
        if unit == "i8":
            key = ("i8", *a[:4])
            threads, dyn = 32 * int(a[2]), 65536 if a[3] == "64" else 0
        else:
            key = (unit, *a[:5])
            threads, dyn = 32 * int(a[2]), dynamic[(unit, a[0], a[1])]
        form = "compile" if len(a) > (4 if unit == "i8" else 5) else "run"
        entry = (regs, spill, stack, blocks(regs, threads, smem, dyn))
        if form == "run":
            groups[key]["run"] = entry
        else:
            groups[key]["compile"].append(entry)
    worse = 0
    print("| instance | run time: registers, spill bytes, stack, blocks | compile time: instances, registers, "
          "spill bytes, stack, blocks |")
    print("|---|---|---|")
    for key, g in groups.items():
        r, c = g["run"], g["compile"]
        rng = lambda i: f"{min(x[i] for x in c)}" + (f"-{max(x[i] for x in c)}" if min(x[i] for x in c) !=
                                                      max(x[i] for x in c) else "")
        ok = r[1] <= min(x[1] for x in c) and r[3] >= max(x[3] for x in c)
        worse += not ok
        print(f"| {key[0]} <{', '.join(key[1:])}> | {r[0]}, {r[1]}, {r[2]}, {r[3]} | {len(c)}, {rng(0)}, {rng(1)}, "
              f"{rng(2)}, {rng(3)} |{'' if ok else ' more spill or fewer blocks'}")
    print(f"\n{len(groups)} run-time instances, {worse} with more spill or fewer resident blocks than a "
          "compile-time one")
    return 1 if worse else 0


if __name__ == "__main__":
    sys.exit(main())
