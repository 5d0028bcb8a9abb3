"""Profile files and the lookups to ask about them, for comparing two
profile readers (see test_profile_reader.py).

`generate(seed, count)` makes tricky profile files from a seeded random
source: every line end, blanks around everything, quotes that match and do
not, duplicate sections and keys, lines without "=", ";" lines, bytes above
127, NUL bytes, long values, no final line end, UTF-16 files. `plan(files)`
writes the plan helpers/profile_query reads: the sections and keys a file
could be asked about (as written, without blanks, in other case, padded with
blanks, and some that are absent), with buffer sizes that cut each value just
before, at and after its end, and some other defaults than "nofound".
"""

import random
import re

BLANKS = b" \t\x0b\x0c\x1a"
SIZES = (0, 1, 2, 3, 4, 50, 150, 300)
DEFAULTS = (b"nofound", b"", b"d  ", b"   ", b"\"q d\"", b"'x' ", b"\"abc\"", b"a\tb \t")

# Windows-1252 bytes 80-9F as characters (the rest stand for themselves).
_CP1252_HIGH = [0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
                0x0160, 0x2039, 0x0152, 0x8D, 0x017D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C,
                0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,
                0x017E, 0x0178]


_CP1252_BYTES = {c: 0x80 + i for i, c in enumerate(_CP1252_HIGH)}


def cp1252_text(data):
    return "".join(chr(_CP1252_HIGH[b - 0x80]) if 0x80 <= b < 0xA0 else chr(b) for b in data)


def escape(data):
    return "".join(chr(c) if 0x20 <= c < 0x7F and c != 0x5C else "\\x%02x" % c for c in data)


# --- Generated files -----------------------------------------------------------

_SECTIONS = [b"general", b"command 1", b"command 01", b"App", b"s", b"a b", b"x]y", b"\xe9t\xe9",
             b"\xc9T\xc9", b"", b"[s", b"s;"]
_KEYS = [b"show", b"logFile", b"cmd_name", b"Exe_File1", b"CmdLine1", b"k", b"K", b"", b";show",
         b"#k", b"a b", b"\xe0k", b"\xc0k", b"[k", b"k]", b"~", b"^", b"_", b"\x7f", b"@", b"`"]
_VALUE_PIECES = [b"1", b"setup.exe /s", b"C:\\Logs", b"nofound", b"=", b";", b"[x]", b"\xe9\xff\x80",
                 b"\x81\x8d", b"a b", b"#"]
_QUOTES = [b"\"", b"'"]


def _name(rng, pool):
    name = rng.choice(pool)
    if rng.random() < 0.3:
        name = bytes(rng.choice([c, c ^ 0x20 if 0x41 <= (c | 0x20) <= 0x5A else c]) for c in name)
    if rng.random() < 0.05:
        at = rng.randrange(len(name) + 1)
        name = name[:at] + b"\0" + name[at:]
    return name


def _blanks(rng):
    if rng.random() < 0.6:
        return b""
    return bytes(rng.choice(BLANKS) for _ in range(rng.randint(1, 3)))


def _value(rng):
    roll = rng.random()
    if roll < 0.1:
        return b""
    if roll < 0.2:
        return bytes(rng.choice(b"xyz ") for _ in range(rng.choice([40, 48, 49, 50, 148, 149, 150, 298, 299, 300, 301])))
    value = b"".join(rng.choice(_VALUE_PIECES) + (b" " if rng.random() < 0.3 else b"")
                     for _ in range(rng.randint(1, 3)))
    if rng.random() < 0.3:
        quote = rng.choice(_QUOTES)
        closing = quote if rng.random() < 0.7 else rng.choice([b"", rng.choice(_QUOTES)])
        value = quote + value + closing
    if rng.random() < 0.15:
        value = rng.choice([b"\"", b"'", b"\"\"", b"''", b"\"'"]) + (value if rng.random() < 0.5 else b"")
    if rng.random() < 0.05:
        at = rng.randrange(len(value) + 1)
        value = value[:at] + b"\0" + value[at:]
    if rng.random() < 0.05:
        value = value + bytes([rng.choice(BLANKS)]) + b"x"
    return value


def _line(rng):
    roll = rng.random()
    lead = _blanks(rng)
    if roll < 0.15:
        name = _blanks(rng) + _name(rng, _SECTIONS) + _blanks(rng)
        tail = rng.choice([b"", b"", b" junk", b"]", b"=1"])
        close = b"]" if rng.random() < 0.93 else b""
        return lead + b"[" + name + close + tail
    if roll < 0.22:
        return lead + rng.choice([b"", b"   ", b";" + _name(rng, _KEYS) + b"=1", b";", b"\x1a"])
    if roll < 0.30:
        return lead + _name(rng, _KEYS) + _blanks(rng)  # no "="
    return (lead + _name(rng, _KEYS) + _blanks(rng) + rng.choice([b"=", b"=", b"=", b"=="]) +
            _blanks(rng) + _value(rng) + _blanks(rng))


_NOISE = b"[]=\"' \t\x0b\x0c\x1a\0;#kKsS\xe9\xc9\x81\r\n"


def _noise(rng):
    """Bytes from the few that matter to a profile reader, in any order."""
    return bytes(rng.choice(_NOISE) for _ in range(rng.randint(1, 200)))


def _file(rng):
    if rng.random() < 0.15:
        return _noise(rng)
    lines = [_line(rng) for _ in range(rng.randint(1, 24))]
    if rng.random() < 0.7:
        lines.insert(0, b"[" + _name(rng, _SECTIONS) + b"]")
    end = rng.choice([b"\r\n", b"\n", b"\r", None])
    body = b""
    for line in lines:
        body += line + (end if end is not None else rng.choice([b"\r\n", b"\n", b"\r", b"\n\r", b"\r\r\n"]))
    if rng.random() < 0.3:
        body = body.rstrip(b"\r\n")  # no final line end
    if rng.random() < 0.08:
        text = cp1252_text(body)
        body = (b"\xff\xfe" + text.encode("utf-16-le") if rng.random() < 0.7
                else b"\xfe\xff" + text.encode("utf-16-be"))
    return body


def generate(seed, count):
    """`count` (name, bytes) pairs, the same for the same seed."""
    rng = random.Random(seed)
    return [("gen%04d.ini" % i, _file(rng)) for i in range(count)]


# --- Lookups ---------------------------------------------------------------------

def _readable(data):
    """The file's text as the bytes a reader looks at (UTF-16 turned back)."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        codec = "utf-16-le" if data[:2] == b"\xff\xfe" else "utf-16-be"
        text = data[2:len(data) - (len(data) % 2)].decode(codec, errors="replace")
        return bytes(_CP1252_BYTES.get(ord(c), ord(c) if ord(c) < 0x100 else 0x3F) for c in text)
    return data


def _variants(name):
    """Ways a caller may spell a name: as written (up to a NUL), without its
    blanks, in other case, padded with blanks."""
    cut = name.split(b"\0")[0]
    stripped = cut.strip(BLANKS)
    result = [stripped, cut, stripped.swapcase(), b" " + stripped.upper() + b"\t"]
    unique = []
    for v in result:
        if v not in unique and b"\r" not in v and b"\n" not in v:
            unique.append(v)
    return unique


def _naive_sections(data):
    """Sections in file order, each with its (key, stripped value or None)
    pairs, as a simple reading sees them; only to choose what to ask."""
    sections = {b"": []}
    current = b""
    for raw in re.split(rb"[\r\n]", _readable(data)):
        line = raw.strip(BLANKS)
        if not line:
            continue
        close = line.rfind(b"]")
        if line.startswith(b"[") and close > 0:
            current = line[1:close]
            sections.setdefault(current, [])
            continue
        name, equals, value = line.partition(b"=")
        sections[current].append((name, value.strip(BLANKS) if equals else None))
    return sections


def _sizes(value, thorough):
    """Buffer sizes that cut a value of this length (quotes included) just
    before, at and after its end: a bigger buffer answers as the last does."""
    if value is None:
        return (300,)
    n = len(value)
    sizes = {max(n - 1, 1), n, n + 1} | ({1, 2, n - 2, n + 2, 300} if thorough else set())
    return tuple(sorted(size for size in sizes if size > 0))


def lookups(data, rng, thorough=False):
    """(section, key, default, sizes) tuples for one file's bytes. Each
    section is asked for its own keys, with sizes around their values'
    lengths, and for keys it does not hold. `thorough` asks every spelling of
    every section for every spelling of its keys and for every other key;
    otherwise one other spelling and three other keys are asked."""
    sections = _naive_sections(data)
    every_key = sorted({k for keys in sections.values() for k, _ in keys} | {b"absent", b"show"})
    result = []
    for section, own in list(sections.items())[:12 if thorough else 6]:
        values = {}
        for key, value in own:
            values.setdefault(key, value)
        spellings = _variants(section)
        if not thorough:
            spellings = spellings[:1] + rng.sample(spellings, 1)
        others = [k for k in every_key if k not in values]
        if not thorough:
            others = rng.sample(others, min(3, len(others)))
        for spelling in spellings:
            asked = []
            for key, value in values.items():
                key_spellings = _variants(key) if thorough else [rng.choice(_variants(key))]
                asked += [(k, _sizes(value, thorough)) for k in key_spellings]
            asked += [(k, (300,)) for k in others]
            for key_spelling, sizes in asked:
                default = DEFAULTS[0]
                if rng.random() < 0.1:
                    default = rng.choice(DEFAULTS)
                    sizes = tuple(sorted(set(sizes) | {1, 2, 3, 4}))
                result.append((spelling, key_spelling, default, sizes))
    result.append((b"no such section", b"show", rng.choice(DEFAULTS), SIZES))
    return result


def plan(files, seed=0, thorough=False):
    """The plan text for (name, bytes) files, and how many answers it asks for."""
    rng = random.Random(seed)
    lines, answers = [], 0
    for name, data in files:
        lines.append("file\t" + escape(name.encode()))
        for section, key, default, sizes in lookups(data, rng, thorough):
            lines.append("query\t%s\t%s\t%s\t%s" % (escape(section), escape(key), escape(default),
                                                     ",".join(map(str, sizes))))
            answers += len(sizes)
    return "\n".join(lines) + "\n", answers
