"""Independent float64 bicubic resampling for the Vision resize tests.

usage: bicubic_reference.py IN_H IN_W OUT_H OUT_W INPUT OUTPUT
INPUT holds IN_H x IN_W x 3 bytes of RGB; OUTPUT receives OUT_H x OUT_W x 3.
A horizontal then a vertical pass with the a = -0.5 cubic convolution kernel,
stretched by the scale when downsampling, each pass rounded half to even and
clamped to bytes.
"""
import sys

import numpy as np


def kernel(x):
    x = np.abs(x)
    return np.where(x < 1, (1.5 * x - 2.5) * x * x + 1,
                    np.where(x < 2, ((-0.5 * x + 2.5) * x - 4) * x + 2, 0.0))


def matrix(n_in, n_out):
    scale = n_in / n_out
    support = 2 * max(scale, 1.0)
    inverse = 1 / scale if scale >= 1 else 1.0
    m = np.zeros((n_out, n_in))
    for i in range(n_out):
        center = (i + 0.5) * scale
        lo = max(0, int(center - support + 0.5))
        hi = min(n_in, int(center + support + 0.5))
        taps = np.arange(lo, hi)
        w = kernel((taps - center + 0.5) * inverse)
        m[i, lo:hi] = w / w.sum()
    return m


def to_bytes(a):
    return np.clip(np.rint(a), 0, 255)


def main():
    in_h, in_w, out_h, out_w = map(int, sys.argv[1:5])
    img = np.fromfile(sys.argv[5], dtype=np.uint8).reshape(in_h, in_w, 3).astype(np.float64)
    middle = to_bytes(np.einsum("oi,hic->hoc", matrix(in_w, out_w), img))
    out = to_bytes(np.einsum("oh,hwc->owc", matrix(in_h, out_h), middle))
    out.astype(np.uint8).tofile(sys.argv[6])


if __name__ == "__main__":
    main()
