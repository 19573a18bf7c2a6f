"""Reads the Unicode Character Database from the pinned source distributions
listed in scripts/ucd-sources.txt, which scripts/setup.sh fetches into
.venv/ucd. Each carries one Unicode version's data as CPython's generated C
tables (unicodetype_db.h: case mappings and the Cased, Case_Ignorable,
Lowercase and Uppercase properties; unicodedata_db.h: general categories).

Shared by the case-table generator (gen_case_tables.py) and the case test's
reference (tests/jinja/case_oracle.py), so that both read the same data.
"""
import hashlib
import os
import re
import tarfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = os.path.join(ROOT, "scripts", "ucd-sources.txt")
DEFAULT_DIR = os.path.join(ROOT, ".venv", "ucd")

# Flags of a type record (CPython's Objects/unicodectype.c).
LOWER = 0x08
TITLE = 0x40
UPPER = 0x80
CASE_IGNORABLE = 0x1000
CASED = 0x2000
EXTENDED_CASE = 0x4000

# Field order of a type record.
UPPER_FIELD, LOWER_FIELD, TITLE_FIELD, FLAGS_FIELD = 0, 1, 2, 5

MAX_CODE_POINT = 0x10FFFF


def pinned_sources():
    """{unicode version: (file name, sha256)} from scripts/ucd-sources.txt."""
    pins = {}
    with open(SOURCES, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                name, version, digest = line
                pins[version] = ("%s-%s.tar.gz" % (name, version), digest)
    return pins


def _arrays(text):
    return {m.group(1): m.group(2) for m in re.finditer(r"static const [\w ]+?\s\*?(\w+)\[\] = \{(.*?)\};", text, re.S)}


def _ints(body):
    return [int(x, 0) for x in re.findall(r"-?(?:0x[0-9A-Fa-f]+|\d+)", body)]


def _records(body):
    return [tuple(int(x) for x in re.findall(r"-?\d+", r)) for r in re.findall(r"\{([^{}]*)\}", body)]


def _shift(text):
    return int(re.search(r"#define SHIFT (\d+)", text).group(1))


class Database:
    """One Unicode version's case data and general categories."""

    def __init__(self, type_db, data_db):
        version = re.search(r'#define UNIDATA_VERSION "([0-9.]+)"', data_db)
        if not version:
            raise SystemExit("unicodedata_db.h names no Unicode version")
        self.version = version.group(1)
        types = _arrays(type_db)
        self._types = _records(types["_PyUnicode_TypeRecords"])
        self._extended = _ints(types["_PyUnicode_ExtendedCase"])
        self._type_index = (_ints(types["index1"]), _ints(types["index2"]), _shift(type_db))
        data = _arrays(data_db)
        self._data = _records(data["_PyUnicode_Database_Records"])
        self._category_names = re.findall(r'"(\w+)"', data["_PyUnicode_CategoryNames"])
        self._data_index = (_ints(data["index1"]), _ints(data["index2"]), _shift(data_db))
        # The record of every code point, resolved once.
        self._type_of = self._resolve(self._type_index)
        self._data_of = self._resolve(self._data_index)

    @staticmethod
    def _resolve(index):
        first, second, shift = index
        mask = (1 << shift) - 1
        return [second[(first[cp >> shift] << shift) + (cp & mask)] for cp in range(MAX_CODE_POINT + 1)]

    def _type(self, cp):
        return self._types[self._type_of[cp]]

    def category(self, cp):
        return self._category_names[self._data[self._data_of[cp]][0]]

    def flags(self, cp):
        return self._types[self._type_of[cp]][FLAGS_FIELD]

    def with_case_data(self):
        """The code points with a case mapping or a case property."""
        interesting = set(i for i, r in enumerate(self._types)
                          if r[UPPER_FIELD] or r[LOWER_FIELD] or r[TITLE_FIELD]
                          or r[FLAGS_FIELD] & (LOWER | UPPER | TITLE | CASED | CASE_IGNORABLE | EXTENDED_CASE))
        return [cp for cp, i in enumerate(self._type_of) if i in interesting]

    def has(self, cp, flag):
        return bool(self.flags(cp) & flag)

    def full_mapping(self, cp, field):
        """The full case mapping (a list of code points) of the record field."""
        record = self._type(cp)
        value = record[field]
        if record[FLAGS_FIELD] & EXTENDED_CASE:
            # Offset into the extended table in the low 16 bits, length in the
            # top byte (bits 20-23 hold the case folding's length).
            start = value & 0xFFFF
            return self._extended[start:start + (value >> 24)]
        return [cp + value]

    def mappings(self, cp):
        """(lower, title, upper) full mappings."""
        return tuple(self.full_mapping(cp, f) for f in (LOWER_FIELD, TITLE_FIELD, UPPER_FIELD))

    def special_casing(self, cp):
        """The unconditional SpecialCasing entry as (lower, title, upper), or
        None. Every such entry maps to more than one code point in some case;
        extended records whose mappings are all single code points come from
        case folding, not from SpecialCasing."""
        if not self.flags(cp) & EXTENDED_CASE:
            return None
        mapped = self.mappings(cp)
        return mapped if any(len(m) > 1 for m in mapped) else None


def load(version, directory=None):
    """The pinned source of `version`, checked against its sha256."""
    name, digest = pinned_sources()[version]
    path = os.path.join(directory or DEFAULT_DIR, name)
    if not os.path.exists(path):
        raise SystemExit("%s is missing: run scripts/setup.sh" % path)
    with open(path, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != digest:
            raise SystemExit("%s does not match its pinned sha256" % path)
    with tarfile.open(path) as archive:
        def read(suffix):
            member = next(m for m in archive.getmembers() if m.name.endswith(suffix))
            return archive.extractfile(member).read().decode("utf-8")

        database = Database(read("/unicodetype_db.h"), read("/unicodedata_db.h"))
    if database.version != version:
        raise SystemExit("%s holds Unicode %s, not %s" % (path, database.version, version))
    return database
