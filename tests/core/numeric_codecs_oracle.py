"""Reference conversions for the numeric codec test, computed with ml_dtypes.

usage: numeric_codecs_oracle.py INPUT OUTPUT
INPUT holds little-endian float32 values. OUTPUT receives, in order:
  bf16 bits (u16), fp16 bits (u16), e4m3 codes (u8), e2m1 codes (u8) of every
  input; then float32 values of all 65536 bf16 codes, all 65536 fp16 codes,
  all 256 e4m3 codes and all 16 e2m1 codes.
Non-saturating formats of ml_dtypes are reported as they are; the test applies
the saturation rules itself.
"""
import sys

import ml_dtypes
import numpy as np


def main() -> None:
    values = np.fromfile(sys.argv[1], dtype="<f4")
    with np.errstate(all="ignore"), open(sys.argv[2], "wb") as out:
        out.write(values.astype(ml_dtypes.bfloat16).view("<u2").tobytes())
        out.write(values.astype(np.float16).view("<u2").tobytes())
        out.write(values.astype(ml_dtypes.float8_e4m3fn).view("u1").tobytes())
        out.write(values.astype(ml_dtypes.float4_e2m1fn).view("u1").tobytes())
        codes16 = np.arange(65536, dtype="<u2")
        out.write(codes16.view(ml_dtypes.bfloat16).astype("<f4").tobytes())
        out.write(codes16.view(np.float16).astype("<f4").tobytes())
        codes8 = np.arange(256, dtype="u1")
        out.write(codes8.view(ml_dtypes.float8_e4m3fn).astype("<f4").tobytes())
        codes4 = np.arange(16, dtype="u1")
        out.write(codes4.view(ml_dtypes.float4_e2m1fn).astype("<f4").tobytes())


if __name__ == "__main__":
    main()
