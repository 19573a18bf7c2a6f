"""What the paged KV cache keeps of a key or value row, per KV element type.

Each function takes BF16-valued rows [..., 256] (one attention head each) and
returns the values the attention reads back, expressed in the original basis:
- bf16: K unchanged, V rounded to FP16;
- int8: K rotated, then per 64 values an FP16 scale (max/127) and int8 codes;
  V the same without rotation;
- fp8: K rotated, then one FP16 scale per row (max/448, clamped to
  [2^-24, 65504]) and E4M3 codes; V the same without rotation;
- nvfp4: K and V rotated, then per 16 values an E4M3 scale (max/6, clamped to
  [2^-9, 448]) and E2M1 codes;
- k8v4: K as fp8 (rotated), V as nvfp4.
The rotation is the normalised 256-point Walsh-Hadamard transform (1/16 H),
symmetric and orthogonal, so attention over rotated rows equals attention over
rows rotated back, which is what is returned here."""
import numpy as np

from numerics import e2m1, e4m3, f32, fp16

KV_DTYPES = ("bf16", "int8", "fp8", "nvfp4", "k8v4")
HEAD_DIM = 256


def _hadamard():
    i = np.arange(HEAD_DIM)
    bits = np.bitwise_and(i[:, None], i[None, :])
    parity = np.zeros_like(bits)
    for shift in range(8):
        parity ^= (bits >> shift) & 1
    return np.where(parity == 1, -1.0, 1.0) / 16.0


HADAMARD = _hadamard()


def rotate(rows):
    """The rotation as the device computes it: in single precision."""
    return f32(np.asarray(rows, dtype=np.float64) @ HADAMARD).astype(np.float64)


def _int8_groups(x):
    g = x.reshape(x.shape[:-1] + (HEAD_DIM // 64, 64))
    amax = np.abs(g).max(axis=-1, keepdims=True)
    s16 = fp16(f32(amax) / np.float32(127.0))
    with np.errstate(divide="ignore"):
        r = np.where(s16 > 0, f32(1.0 / np.where(s16 > 0, s16, 1.0)), 0.0)
    codes = np.clip(np.rint(f32(g * r)), -127, 127)
    return (codes * s16).reshape(x.shape)


def _fp8_row(x):
    amax = np.abs(x).max(axis=-1, keepdims=True)
    s = np.clip(f32(amax) / np.float32(448.0), 2.0 ** -24, 65504.0)
    s16 = np.where(amax > 0, fp16(s), 0.0)
    r = np.where(s16 > 0, f32(1.0 / np.where(s16 > 0, s16, 1.0)), 0.0)
    return e4m3(f32(x * r)) * s16


def _nvfp4_groups(x):
    g = x.reshape(x.shape[:-1] + (HEAD_DIM // 16, 16))
    amax = np.abs(g).max(axis=-1, keepdims=True)
    d = np.where(amax > 0, e4m3(np.clip(f32(amax) / np.float32(6.0), 2.0 ** -9, 448.0)), 0.0)
    codes = e2m1(f32(g / np.where(d > 0, d, 1.0)))
    return fp16(np.where(d > 0, codes * d, 0.0)).reshape(x.shape)


def _rotated(quantise, rows):
    # Codes of the rotated row, turned back exactly: the device rotates the
    # query instead, which gives the same dot products.
    return quantise(rotate(rows)) @ HADAMARD


def store(kv_dtype, k, v):
    """The (K, V) rows that attention reads back after an append."""
    k = np.asarray(k, dtype=np.float64)
    v = np.asarray(v, dtype=np.float64)
    if k.shape[-1] != HEAD_DIM:
        raise ValueError(f"the paged KV cache stores {HEAD_DIM}-wide heads")
    if kv_dtype == "bf16":
        return k, fp16(v)
    if kv_dtype == "int8":
        return _rotated(_int8_groups, k), _int8_groups(v)
    if kv_dtype == "fp8":
        return _rotated(_fp8_row, k), _fp8_row(v)
    if kv_dtype == "nvfp4":
        return _rotated(_nvfp4_groups, k), _rotated(_nvfp4_groups, v)
    if kv_dtype == "k8v4":
        return _rotated(_fp8_row, k), _rotated(_nvfp4_groups, v)
    raise ValueError(f"unknown KV dtype {kv_dtype}")
