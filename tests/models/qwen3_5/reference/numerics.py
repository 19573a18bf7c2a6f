"""Number formats of the reference forward pass: rounding to BF16, FP16 and
the 8- and 4-bit floating-point codes, all round-to-nearest-even.

Values are carried as float64 arrays; a rounding function returns float64
values that are exactly representable in the target format. Conversions go
through float32 first, as the device computes in single precision before it
rounds.

ml_dtypes is imported only where the 8- and 4-bit codes need it: its import
costs most of a short reference run's start-up, and BF16 needs only numpy."""
import importlib

import numpy as np

E4M3_MAX = 448.0
E2M1_MAX = 6.0


def f32(x):
    return np.asarray(x, dtype=np.float64).astype(np.float32)


def _ml_dtypes():
    return importlib.import_module("ml_dtypes")


def bf16(x):
    """Round to BF16 (nearest even; overflow to infinity, NaN kept) and back
    to float64."""
    v = f32(x)
    bits = v.view(np.uint32).astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16 << 16).astype(np.uint32).view(np.float32)
    return np.where(np.isnan(v), v, rounded).astype(np.float64)


def fp16(x):
    return f32(x).astype(np.float16).astype(np.float64)


def e4m3(x):
    """Round to E4M3 (saturating at +-448) and back."""
    return np.clip(f32(x), -E4M3_MAX, E4M3_MAX).astype(_ml_dtypes().float8_e4m3fn).astype(np.float64)


def e2m1(x):
    """Round to E2M1 (saturating at +-6) and back."""
    return np.clip(f32(x), -E2M1_MAX, E2M1_MAX).astype(_ml_dtypes().float4_e2m1fn).astype(np.float64)


def identity(x):
    return np.asarray(x, dtype=np.float64)


# Decoding of stored bit patterns.

def bf16_bits_to_float(bits):
    return (np.asarray(bits, dtype=np.uint32) << 16).view(np.float32).astype(np.float64)


def fp16_bits_to_float(bits):
    return np.asarray(bits, dtype=np.uint16).view(np.float16).astype(np.float64)


def e4m3_bits_to_float(bits):
    return np.asarray(bits, dtype=np.uint8).view(_ml_dtypes().float8_e4m3fn).astype(np.float64)


_E2M1_MAGNITUDES = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])


def e2m1_bits_to_float(nibbles):
    n = np.asarray(nibbles, dtype=np.uint8) & 0xF
    magnitude = _E2M1_MAGNITUDES[n & 7]
    return np.where(n & 8, -magnitude, magnitude)


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.where(x > 20.0, x, np.log1p(np.exp(np.minimum(x, 20.0))))
