#!/usr/bin/env python3
# Independent side of the JSON round-trip test: Python's json module writes a table of
# documents ("generate"), and reads back what our parser and emitter made of them ("check").
import json
import sys

DOCUMENTS = [
    {}, [], 0, -1, 1, 2**63 - 1, -2**63, 123456789012345, -98765,
    "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", "controls \x01\x1f\x7f",
    "\u00e9", "na\u00efve caf\u00e9", "\u65e5\u672c\u8a9e", "\U0001F600 emoji",
    "mixed \u00e9\u65e5\U0001F600\u07ff\u0800\uffff",
    0.5, -1.25, 3.141592, 123456.789, 1e16, -2.5e-3, 1000.0, 0.1, -0.0, 1e-06,
    True, False,
    [1, [2, [3, [4, [5, []]]]]],
    {"a": {"b": {"c": {"d": [{}]}}}},
    {"class": "GenericError", "data": {"desc": "x"}},
    {"key \u00e9": "value \u65e5", "\U0001F600": [True, False, 1.5], "": 0},
    [{"x": i, "y": str(i), "z": [i, -i]} for i in range(20)],
    {"k%d" % i: i for i in range(300)},
    {"a long key that is longer than twenty-four bytes %d" % i: [i] for i in range(40)},
    {"execute": "query-status", "arguments": {"item": "status", "verbose": True}, "id": [1, "x"]},
]

VARIANTS = [
    {},
    {"ensure_ascii": False},
    {"separators": (",", ":")},
    {"indent": 2},
]


def bucket(key):
    h = (len(key.encode()) * 0x238F13AF) & 0xFFFFFFFF
    for i, b in enumerate(key.encode()):
        h = (h + (b << ((5 * i) % 24))) & 0xFFFFFFFF
    return ((h * 1103515243 + 12345) & 0xFFFFFFFF) % 512


def same(a, b):
    """Equal values of the same kind; an integral float may come back as an integer."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


class Pairs(list):
    pass


def pairs_hook(pairs):
    return Pairs(pairs)


def order_errors(orig, emitted, where="$"):
    """Members of every emitted object must come in bucket order, newest first within a bucket
    (our parser stores members in text order, so later members are newer)."""
    errors = []
    if isinstance(orig, Pairs):
        keys = [k for k, _ in orig]
        expected = [keys[i] for i in sorted(range(len(keys)), key=lambda i: (bucket(keys[i]), -i))]
        got = [k for k, _ in emitted]
        if got != expected:
            errors.append("%s: members %r, expected %r" % (where, got[:8], expected[:8]))
        values = dict(emitted)
        for k, v in orig:
            if k in values:
                errors += order_errors(v, values[k], "%s.%s" % (where, k))
    elif isinstance(orig, list):
        for i, (x, y) in enumerate(zip(orig, emitted)):
            errors += order_errors(x, y, "%s[%d]" % (where, i))
    return errors


def texts():
    for doc in DOCUMENTS:
        for variant in VARIANTS:
            yield doc, json.dumps(doc, **variant)


def generate():
    out = sys.stdout.buffer
    for _, text in texts():
        out.write(text.encode("utf-8") + b"\0")


def check(path):
    with open(path, "rb") as f:
        emitted = f.read().decode("utf-8").split("\n")[:-1]
    cases = list(texts())
    failures = []
    if len(emitted) != len(cases):
        failures.append("%d emitted texts for %d documents" % (len(emitted), len(cases)))
    for (doc, text), out in zip(cases, emitted):
        try:
            value = json.loads(out)
        except ValueError as e:
            failures.append("unreadable %r for %r: %s" % (out[:80], text[:80], e))
            continue
        if not same(doc, value):
            failures.append("%r came back as %r" % (text[:80], out[:80]))
            continue
        for err in order_errors(json.loads(text, object_pairs_hook=pairs_hook),
                                json.loads(out, object_pairs_hook=pairs_hook)):
            failures.append("%r: %s" % (text[:40], err))
    for f in failures:
        print(f)
    print("%d documents, %d failures" % (len(cases), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate()
    else:
        sys.exit(check(sys.argv[2]))
