"""Number formats of the reference forward pass: rounding to BF16, FP16 and
the 8- and 4-bit floating-point codes, all round-to-nearest-even.

Values are carried as float64 arrays; a rounding function returns float64
values that are exactly representable in the target format. Conversions go
through float32 first, as the device computes in single precision before it
rounds.

All of them are plain numpy: importing ml_dtypes would cost more than a
short reference run's whole forward pass (the self-test checks these
roundings and decodings against it)."""
import numpy as np

E4M3_MAX = 448.0
E2M1_MAX = 6.0


def f32(x):
    return np.asarray(x, dtype=np.float64).astype(np.float32)


def bf16(x):
    """Round to BF16 (nearest even; overflow to infinity, NaN kept) and back
    to float64."""
    v = f32(x)
    bits = v.view(np.uint32)
    # In 32 bits: only NaN patterns can carry out of them, and NaN is kept.
    with np.errstate(over="ignore"):
        rounded = (bits + np.uint32(0x7FFF) + ((bits >> np.uint32(16)) & np.uint32(1))) & np.uint32(0xFFFF0000)
    return np.where(np.isnan(v), v, rounded.view(np.float32)).astype(np.float64)


def fp16(x):
    return f32(x).astype(np.float16).astype(np.float64)


def _round_to_grid(v, mantissa_bits, min_exponent):
    """Rounds the float32 values v (already within the format's range) to a
    binary format with `mantissa_bits` stored mantissa bits whose smallest
    normal exponent is `min_exponent` (below it the values are subnormal, on
    the grid of that binade), nearest even, and returns float64. Scaling by a
    power of two is exact in float64, so np.rint does the one rounding."""
    x = np.asarray(v, dtype=np.float64)
    _, exponent = np.frexp(x)  # |x| in [2^(exponent-1), 2^exponent)
    quantum = np.ldexp(1.0, np.maximum(exponent - 1, min_exponent) - mantissa_bits)
    with np.errstate(invalid="ignore"):
        return np.rint(x / quantum) * quantum


def e4m3(x):
    """Round to E4M3 (saturating at +-448) and back."""
    return _round_to_grid(np.clip(f32(x), -E4M3_MAX, E4M3_MAX), 3, -6)


def e2m1(x):
    """Round to E2M1 (saturating at +-6) and back."""
    return _round_to_grid(np.clip(f32(x), -E2M1_MAX, E2M1_MAX), 1, 0)


def identity(x):
    return np.asarray(x, dtype=np.float64)


# Decoding of stored bit patterns.

def bf16_bits_to_float(bits):
    return (np.asarray(bits, dtype=np.uint32) << 16).view(np.float32).astype(np.float64)


def fp16_bits_to_float(bits):
    return np.asarray(bits, dtype=np.uint16).view(np.float16).astype(np.float64)


def _e4m3_values():
    codes = np.arange(256)
    exponent = (codes >> 3) & 0xF
    mantissa = (codes & 7).astype(np.float64)
    magnitude = np.where(exponent == 0, np.ldexp(mantissa, -9),
                         np.ldexp(1.0 + mantissa / 8.0, exponent - 7))
    magnitude[(codes & 0x7F) == 0x7F] = np.nan  # E4M3 has no infinities
    return np.where(codes & 0x80, -magnitude, magnitude)


_E4M3_VALUES = _e4m3_values()


def e4m3_bits_to_float(bits):
    return _E4M3_VALUES[np.asarray(bits, dtype=np.uint8)]


_E2M1_MAGNITUDES = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])
_E2M1_VALUES = np.concatenate([_E2M1_MAGNITUDES, -_E2M1_MAGNITUDES])  # code 8 is -0.0


def e2m1_bits_to_float(nibbles):
    return _E2M1_VALUES[np.asarray(nibbles, dtype=np.uint8) & 0xF]


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.where(x > 20.0, x, np.log1p(np.exp(np.minimum(x, 20.0))))
