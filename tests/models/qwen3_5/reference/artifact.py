"""Reader of .drelix version-3 artifacts: the main file's header and JSON
directory, continuation part files, the logical payload, resources and the
parameter bindings (whole objects or concatenated element ranges)."""
import json
import os

import numpy as np

import weight_formats

MAIN_MAGIC = b"DRELIX\x00\x03"
PART_MAGIC = b"DRLPRT\x00\x03"
PAGE = 4096
# Matrices of more values than this are never kept decoded: each use decodes
# the rows it reads (the production geometries' layer matrices and their
# 248320-row vocabulary tables would take tens of gigabytes as float64).
LARGE_OBJECT_VALUES = 1 << 26
# Decoded values kept at most, over all smaller objects (3 GiB as float64);
# objects decoded past it are decoded again at each use.
KEPT_VALUES = 3 << 27


class ArtifactError(ValueError):
    pass


def _no_duplicates(pairs):
    result = {}
    for key, value in pairs:
        if key in result:
            raise ArtifactError(f"duplicate JSON member {key}")
        result[key] = value
    return result


class Artifact:
    def __init__(self, path):
        self.path = os.fspath(path)
        with open(self.path, "rb") as f:
            head = f.read(32)
            if len(head) < 32:
                raise ArtifactError("file shorter than its header")
            if head[:8] != MAIN_MAGIC:
                raise ArtifactError("expected Drelix v3 entry magic")
            n = int.from_bytes(head[8:16], "little")
            size = os.fstat(f.fileno()).st_size
            if n == 0 or n > size - 32:
                raise ArtifactError("invalid directory length")
            self.entry_id = head[16:32]
            self.directory = json.loads(f.read(n).decode("utf-8"), object_pairs_hook=_no_duplicates)
        self.payload_start = (32 + n + PAGE - 1) // PAGE * PAGE
        self.files = []
        offset = 0
        for i, entry in enumerate(self.directory["files"]):
            if (i == 0) != (entry["path"] is None):
                raise ArtifactError("only the main file has a null path")
            self.files.append((entry["path"], offset, int(entry["payload_bytes"])))
            offset += int(entry["payload_bytes"])
        self.total = offset
        if size != self.payload_start + self.files[0][2]:
            raise ArtifactError("entry length differs from directory")
        self._checked_parts = set()
        self.objects = {}
        previous_end = 0
        for o in self.directory["objects"]:
            if o["offset"] < previous_end or o["offset"] + o["bytes"] > self.total:
                raise ArtifactError(f"{o['id']}: object overlaps, is out of order or exceeds payload")
            previous_end = o["offset"] + o["bytes"]
            self.objects[o["id"]] = o
        self.bindings = self.directory["bindings"]
        self._decoded = {}
        self._kept_values = 0

    def _part_path(self, index):
        name = self.files[index][0]
        if "/" in name or "\\" in name or name in (".", ".."):
            raise ArtifactError(f"invalid sibling filename {name}")
        path = os.path.join(os.path.dirname(self.path), name)
        if index not in self._checked_parts:
            with open(path, "rb") as f:
                head = f.read(32)
                if (head[:8] != PART_MAGIC or int.from_bytes(head[8:16], "little") != index
                        or head[16:32] != self.entry_id):
                    raise ArtifactError(f"{name}: continuation header does not belong to this entry")
                if os.fstat(f.fileno()).st_size != PAGE + self.files[index][2]:
                    raise ArtifactError(f"{name}: continuation length differs from directory")
            self._checked_parts.add(index)
        return path

    def read(self, offset, length):
        """Bytes [offset, offset + length) of the logical payload."""
        if offset + length > self.total:
            raise ArtifactError("read range exceeds logical payload")
        out = bytearray()
        for i, (_, begin, size) in enumerate(self.files):
            lo, hi = max(offset, begin), min(offset + length, begin + size)
            if lo >= hi:
                continue
            path = self.path if i == 0 else self._part_path(i)
            base = self.payload_start if i == 0 else PAGE
            with open(path, "rb") as f:
                f.seek(base + lo - begin)
                out += f.read(hi - lo)
        return bytes(out)

    def resource(self, component, role):
        obj = self.objects[self.directory["components"][component]["resources"][role]]
        if obj["kind"] != "resource" or obj["encoding"] != "raw_bytes_v1":
            raise ArtifactError(f"{obj['id']}: unsupported resource encoding")
        return self.read(obj["offset"], obj["bytes"])

    def config(self, component="text"):
        return self.directory["components"][component]["config"]

    def _tensor(self, object_id):
        o = self.objects[object_id]
        if o["kind"] != "tensor":
            raise ArtifactError(f"{object_id}: not a tensor")
        if o["offset"] % 256:
            raise ArtifactError(f"{object_id}: object alignment differs from layout")
        return o, [int(x) for x in o["shape"]]

    def object_values(self, object_id):
        """The decoded logical values of a tensor object (float64, read-only).
        Kept decoded unless it is large or the kept values would exceed
        KEPT_VALUES; then decoded anew at each call."""
        if object_id in self._decoded:
            return self._decoded[object_id]
        o, shape = self._tensor(object_id)
        data = np.frombuffer(self.read(o["offset"], o["bytes"]), dtype=np.uint8)
        try:
            values = weight_formats.decode(o["format"], o["layout"], shape, data)
        except weight_formats.FormatError as e:
            raise ArtifactError(f"{object_id}: {e}") from e
        values.flags.writeable = False
        if values.size <= LARGE_OBJECT_VALUES and self._kept_values + values.size <= KEPT_VALUES:
            self._decoded[object_id] = values
            self._kept_values += values.size
        return values

    def _large(self, object_id, shape):
        return object_id not in self._decoded and len(shape) == 2 and shape[0] * shape[1] > LARGE_OBJECT_VALUES

    def object_rows(self, object_id, a, b):
        """Rows [a, b) of a matrix object's decoded values; a large matrix
        not kept decoded has only the encoded rows that hold them decoded."""
        o, shape = self._tensor(object_id)
        if len(shape) != 2 or not 0 <= a < b <= shape[0]:
            raise ArtifactError(f"{object_id}: rows [{a}, {b}) outside its matrix")
        if not self._large(object_id, shape):
            return self.object_values(object_id)[a:b]
        # Cut at the rows the layout can be cut at (NVFP4 tiles span 128).
        step = weight_formats.row_alignment(o["format"], o["layout"])
        lo, hi = a // step * step, min(shape[0], (b + step - 1) // step * step)
        try:
            rows = weight_formats.decode_rows(o["format"], o["layout"], shape,
                                              lambda offset, length: self.read(o["offset"] + offset, length), lo, hi)
        except weight_formats.FormatError as e:
            raise ArtifactError(f"{object_id}: {e}") from e
        if rows is None:
            return self.object_values(object_id)[a:b]
        return rows[a - lo : b - lo]

    def _part_values(self, name, object_id, begin, end):
        """Elements [begin, end) of an object's logical values. A whole-row
        range of a large matrix not kept decoded is decoded alone, each time
        (the routed experts of a sparse MoE layer would take gigabytes as
        float64 if their banks were decoded whole)."""
        o, shape = self._tensor(object_id)
        if not 0 <= begin < end <= int(np.prod(shape, dtype=np.int64)):
            raise ArtifactError(f"{name}: part exceeds source logical elements")
        if self._large(object_id, shape) and begin % shape[1] == 0 and end % shape[1] == 0:
            return self.object_rows(object_id, begin // shape[1], end // shape[1]).reshape(-1)
        return self.object_values(object_id).reshape(-1)[begin:end]

    def object_format(self, object_id):
        return self.objects[object_id]["format"]

    def formats(self, name):
        """The formats of the objects a parameter is bound to."""
        b = self.bindings[name]
        parts = [{"object": b["object"]}] if "object" in b else b["parts"]
        return sorted({self.object_format(p["object"]) for p in parts})

    def _pieces(self, name):
        """The parameter's binding as (object, begin, end) element ranges."""
        if name not in self.bindings:
            raise ArtifactError(f"missing binding {name}")
        b = self.bindings[name]
        if "object" in b:
            _, shape = self._tensor(b["object"])
            return [(b["object"], 0, int(np.prod(shape, dtype=np.int64)))]
        return [(p["object"], int(p["range"][0]), int(p["range"][1])) for p in b["parts"]]

    def check_parameter(self, name, shape):
        """Fails as parameter() would on a missing binding or one that does
        not cover the shape, without decoding anything."""
        covered = sum(end - begin for _, begin, end in self._pieces(name))
        if covered != int(np.prod(shape)):
            raise ArtifactError(f"{name}: binding covers {covered} elements, expected shape {shape}")

    def parameter(self, name, shape):
        """The parameter's logical values in the given shape, assembled from its binding."""
        b = self.bindings.get(name)
        if b is not None and "object" in b:
            pieces = [self.object_values(b["object"]).reshape(-1)]
        else:
            pieces = [self._part_values(name, o, begin, end) for o, begin, end in self._pieces(name)]
        # One piece is used in place (a tied table serves two parameters).
        values = pieces[0] if len(pieces) == 1 else np.concatenate(pieces)
        if values.size != int(np.prod(shape)):
            raise ArtifactError(f"{name}: binding covers {values.size} elements, expected shape {shape}")
        return values.reshape(shape)

    def parameter_rows(self, name, shape, a, b):
        """Rows [a, b) of a matrix parameter of the given shape, decoding
        only the encoded rows that hold them where its objects are large."""
        self.check_parameter(name, shape)
        columns = int(shape[1])
        lo, hi = a * columns, b * columns
        pieces, at = [], 0
        for object_id, begin, end in self._pieces(name):
            first, last = max(lo, at), min(hi, at + end - begin)
            if first < last:
                start = begin + first - at
                _, object_shape = self._tensor(object_id)
                cols = object_shape[1] if len(object_shape) == 2 else 0
                if (cols and self._large(object_id, object_shape) and start % cols == 0
                        and (last - first) % cols == 0):
                    piece = self.object_rows(object_id, start // cols, (start + last - first) // cols).reshape(-1)
                else:
                    piece = self.object_values(object_id).reshape(-1)[start : start + last - first]
                pieces.append(piece)
            at += end - begin
        values = pieces[0] if len(pieces) == 1 else np.concatenate(pieces)
        return values.reshape(b - a, columns)
