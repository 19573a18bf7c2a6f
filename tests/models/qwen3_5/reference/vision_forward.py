"""Reference vision encoder of a Qwen3.5 artifact (vision_model.py), the
oracle of the engine's encoder output; shares nothing with the engine.

Usage (with the project venv's python):

  vision_forward.py ARTIFACT --grid T,H,W --patches FILE [--fault NAME]

FILE holds the item's patches as little-endian BF16 values, patch after
patch in patch order (see vision_model.py), PATCH_WIDTH values each. Prints
one JSON object:

  {"tokens": V, "hidden": out hidden,
   "output": [...] (V x hidden, token after token),
   "tolerance": absolute bound on |engine - reference| per value,
   "position_indices": [...] (4 per patch), "position_weights": [...]
   (4 per patch, the float32 bit patterns)}

Tolerance. The encoder runs twice: rounding to BF16 wherever the engine
stores a BF16 activation (the reported output), and in float64 without
activation rounding. Their largest output difference d is the effect of all
those roundings together; the engine rounds with the same precision at the
same points, so its own deviation from the float64 pass is of the same size
and its distance from the reported output at most about 2d. The tolerance is
3d plus one BF16 unit in the last place of the largest output magnitude.

--fault runs a deliberately wrong encoder ("segments": attention across the
whole item; "position-embedding": no position grid; "rotary": no rotary
embedding), for checking that the tolerance separates such faults."""
import argparse
import json
import math
import os
import sys

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numerics  # noqa: E402
import vision_model  # noqa: E402
from artifact import Artifact  # noqa: E402


def bf16_ulp(x):
    x = max(abs(x), 2.0 ** -126)
    return 2.0 ** (math.floor(math.log2(x)) - 7)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("artifact")
    parser.add_argument("--grid", required=True)
    parser.add_argument("--patches", required=True)
    parser.add_argument("--fault", choices=["segments", "position-embedding", "rotary"])
    args = parser.parse_args(argv)
    t, h, w = (int(v) for v in args.grid.split(","))
    weights = vision_model.VisionWeights(Artifact(args.artifact))
    bits = np.fromfile(args.patches, dtype="<u2")
    p = t * h * w
    if bits.size != p * vision_model.PATCH_WIDTH:
        raise SystemExit(f"patch file holds {bits.size} values, expected {p * vision_model.PATCH_WIDTH}")
    patches = numerics.bf16_bits_to_float(bits).reshape(p, vision_model.PATCH_WIDTH)
    out = vision_model.encode(weights, (t, h, w), patches, numerics.bf16, args.fault)
    exact = vision_model.encode(weights, (t, h, w), patches, numerics.identity, args.fault)
    d = float(np.max(np.abs(out - exact)))
    rows, cols = vision_model.patch_coordinates(t, h, w)
    idx, wts = vision_model.bilinear_taps(rows, cols, h, w, weights.grid_side)
    sys.stdout.write(json.dumps({  # one C-encoded string
        "tokens": int(out.shape[0]),
        "hidden": int(out.shape[1]),
        "output": out.reshape(-1).tolist(),
        "tolerance": 3.0 * d + bf16_ulp(float(np.max(np.abs(out)))),
        "position_indices": idx.reshape(-1).tolist(),
        "position_weights": wts.reshape(-1).view(np.uint32).tolist(),
    }))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
