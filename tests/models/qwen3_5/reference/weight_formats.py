"""Byte geometry and decoding of the stored weight formats.

Formats (artifact names): bf16, fp32, int32 stored directly; q4_g64_fp16,
q5_g64_fp16, q6_g64_fp16 and q8_g32_fp16 split into a code plane, a high-bit
plane (Q5, Q6) and an FP16 group-scale plane, rows padded to 128 columns;
fp8_e4m3fn_row_bf16 with one BF16 scale per row; nvfp4 with E2M1 codes, E4M3
scales per 16 values in 128x64 tiles and a trailing FP32 weight divisor.
A decoded value is scale x code (NVFP4: code x block scale / divisor)."""
import numpy as np

from numerics import bf16_bits_to_float, e2m1_bits_to_float, e4m3_bits_to_float, fp16_bits_to_float

LAYOUTS = {
    "contiguous_le_v1": "direct",
    "row_split_k128_v1": "row_split",
    "row_scale_v1": "row_scale",
    "block_scale_k16_m128x4_v1": "block_scale",
}

ROW_SPLIT = {  # format: (group, high bytes per group, code bits)
    "q4_g64_fp16": (64, 0, 4),
    "q5_g64_fp16": (64, 8, 5),
    "q6_g64_fp16": (64, 16, 6),
    "q8_g32_fp16": (32, 0, 8),
}
DIRECT = {"bf16": 2, "fp32": 4, "int32": 4}
# Row-split matrices decode in blocks of about this many values: the
# intermediate code planes of a whole large table (a real-size vocabulary)
# would take several times the result's memory.
BLOCK_VALUES = 1 << 22


class FormatError(ValueError):
    pass


def _align(x, m):
    return (x + m - 1) // m * m


def encoded_size(fmt, layout, shape):
    """Bytes of an encoded object; raises FormatError for a pair the geometry refuses."""
    kind = LAYOUTS.get(layout)
    elements = int(np.prod(shape, dtype=np.int64)) if shape else 1
    if kind == "direct":
        if fmt not in DIRECT:
            raise FormatError("direct weight requires bf16, fp32 or int32")
        return elements * DIRECT[fmt]
    if len(shape) != 2:
        raise FormatError("quantised weight must be a matrix")
    n, k = shape
    if kind == "row_split" and fmt in ROW_SPLIT:
        group, high, _ = ROW_SPLIT[fmt]
        groups = _align(k, 128) // group
        low = n * (32 * groups)
        scale_offset = _align(low, 256) + _align(n * high * groups, 256)
        return scale_offset + n * 2 * groups
    if kind == "row_scale" and fmt == "fp8_e4m3fn_row_bf16":
        return _align(n * k, 256) + 2 * n
    if kind == "block_scale" and fmt == "nvfp4":
        if n % 128 or k % 64:
            raise FormatError("nvfp4 needs rows % 128 == 0 and columns % 64 == 0")
        return _align(n * k // 2, 256) + n * k // 16 + 4
    raise FormatError(f"unsupported format/layout {fmt}/{layout}")


def _signed(codes, bits):
    codes = codes.astype(np.int64)
    return np.where(codes >= 1 << (bits - 1), codes - (1 << bits), codes)


def _decode_row_split(fmt, data, n, k):
    group, high_per_group, bits = ROW_SPLIT[fmt]
    padded = _align(k, 128)
    groups = padded // group
    low_row = 32 * groups
    low = data[: n * low_row].reshape(n, low_row)
    high_offset = _align(n * low_row, 256)
    high_row = high_per_group * groups
    high = data[high_offset : high_offset + n * high_row].reshape(n, high_row)
    scale_offset = high_offset + _align(n * high_row, 256)
    scales = fp16_bits_to_float(data[scale_offset : scale_offset + 2 * n * groups].view("<u2")).reshape(n, groups)
    values = np.empty((n, k), dtype=np.float64)
    step = max(1, BLOCK_VALUES // padded)
    for a in range(0, n, step):
        b = min(n, a + step)
        if bits == 8:
            codes = low[a:b].astype(np.int64)
        else:
            codes = np.empty((b - a, padded), dtype=np.int64)
            codes[:, 0::2] = low[a:b] & 0xF
            codes[:, 1::2] = low[a:b] >> 4
            if high_per_group:
                if bits == 5:
                    extra = np.unpackbits(high[a:b], axis=1, bitorder="little").astype(np.int64)
                else:
                    pairs = np.stack([(high[a:b] >> s) & 3 for s in (0, 2, 4, 6)], axis=2)
                    extra = pairs.reshape(b - a, padded).astype(np.int64)
                codes |= extra << 4
        codes = _signed(codes, bits)
        values[a:b] = (codes * np.repeat(scales[a:b], group, axis=1))[:, :k]
    return values


def _decode_row_scale(data, n, k):
    codes = e4m3_bits_to_float(data[: n * k]).reshape(n, k)
    scale_offset = _align(n * k, 256)
    scales = bf16_bits_to_float(data[scale_offset : scale_offset + 2 * n].view("<u2"))
    return codes * scales[:, None]


def nvfp4_scale_index(n, k, columns):
    """Position of the E4M3 scale of row n and the 16-value block holding column k."""
    return ((n // 128) * (columns // 64) + k // 64) * 512 + (n % 32) * 16 + ((n % 128) // 32) * 4 + (k // 16) % 4


def _decode_block_scale(data, n, k):
    packed = data[: n * k // 2].reshape(n, k // 2)
    scale_offset = _align(n * k // 2, 256)
    divisor_at = scale_offset + n * k // 16
    divisor = float(data[divisor_at : divisor_at + 4].view("<f4")[0])
    blocks = np.arange(0, k, 16)[None, :]
    values = np.empty((n, k), dtype=np.float64)
    step = max(1, BLOCK_VALUES // k)
    for a in range(0, n, step):
        b = min(n, a + step)
        codes = np.empty((b - a, k), dtype=np.uint8)
        codes[:, 0::2] = packed[a:b] & 0xF
        codes[:, 1::2] = packed[a:b] >> 4
        index = nvfp4_scale_index(np.arange(a, b)[:, None], blocks, k)
        scales = e4m3_bits_to_float(data[scale_offset + index])
        values[a:b] = e2m1_bits_to_float(codes) * np.repeat(scales, 16, axis=1) / divisor
    return values


def decode(fmt, layout, shape, data):
    """Decodes one encoded object (uint8 array) into float64 values of its logical shape."""
    data = np.frombuffer(bytes(data), dtype=np.uint8) if not isinstance(data, np.ndarray) else data
    size = encoded_size(fmt, layout, shape)
    if data.size != size:
        raise FormatError(f"encoded size {data.size} differs from {size}")
    kind = LAYOUTS[layout]
    if kind == "direct":
        if fmt == "bf16":
            values = bf16_bits_to_float(data.view("<u2"))
        elif fmt == "fp32":
            values = data.view("<f4").astype(np.float64)
        else:
            values = data.view("<i4").astype(np.float64)
        return values.reshape(shape)
    n, k = shape
    if kind == "row_split":
        return _decode_row_split(fmt, data, n, k)
    if kind == "row_scale":
        return _decode_row_scale(data, n, k)
    return _decode_block_scale(data, n, k)


def _row_sections(fmt, layout, shape, a, b):
    """The byte sections that hold rows [a, b) of an encoded matrix, each
    (offset in the object, length, alignment its plane has in a matrix of
    those rows alone), or None when the layout cannot be cut there."""
    kind = LAYOUTS.get(layout)
    n, k = shape
    if kind == "direct":
        width = DIRECT[fmt] * k
        return [(a * width, (b - a) * width, 1)]
    if kind == "row_split" and fmt in ROW_SPLIT:
        group, high_per_group, _ = ROW_SPLIT[fmt]
        groups = _align(k, 128) // group
        low_row, high_row = 32 * groups, high_per_group * groups
        high_offset = _align(n * low_row, 256)
        scale_offset = high_offset + _align(n * high_row, 256)
        return [(a * low_row, (b - a) * low_row, 256), (high_offset + a * high_row, (b - a) * high_row, 256),
                (scale_offset + 2 * groups * a, 2 * groups * (b - a), 1)]
    if kind == "row_scale":
        return [(a * k, (b - a) * k, 256), (_align(n * k, 256) + 2 * a, 2 * (b - a), 1)]
    if kind == "block_scale" and a % 128 == 0 and b % 128 == 0:
        scale_offset = _align(n * k // 2, 256)
        return [(a * k // 2, (b - a) * k // 2, 256), (scale_offset + a * k // 16, (b - a) * k // 16, 1),
                (scale_offset + n * k // 16, 4, 1)]
    return None


def row_alignment(fmt, layout):
    """The row multiple at which decode_rows can cut a matrix of this format."""
    return 128 if LAYOUTS.get(layout) == "block_scale" else 1


def decode_rows(fmt, layout, shape, read, a, b):
    """Decodes rows [a, b) of an encoded matrix whose bytes read(offset,
    length) returns, reading only those rows' bytes; the values equal those
    rows of decode(). Returns None when the layout cannot be cut at a or b
    (NVFP4 tiles span 128 rows)."""
    if len(shape) != 2 or not 0 <= a < b <= shape[0]:
        raise FormatError(f"row range [{a}, {b}) outside a matrix of shape {shape}")
    sections = _row_sections(fmt, layout, shape, a, b)
    if sections is None:
        return None
    data = bytearray()
    for offset, length, alignment in sections:
        data += read(offset, length)
        data += bytes(_align(len(data), alignment) - len(data))
    sub = [b - a, shape[1]]
    return decode(fmt, layout, sub, np.frombuffer(bytes(data[: encoded_size(fmt, layout, sub)]), dtype=np.uint8))

