"""Independent reading of a document store file.

Usage: reference.py DATABASE SCHEMA_JSON QUERIES_JSON

Reads brenz_objects and brenz_index with Python's sqlite3 module, works out from each stored
document and the schema the index rows it must have (by the rules written out below, not by the
store's code) and prints one JSON object:
  {"problems": [texts], "find": [[ids of query 1], ...]}
where each query [table, index name, [values]] is answered by brute force over the rows: the
values joined with "|" (no "|" after an empty start) are a literal prefix, ASCII letters matched
regardless of case; only documents of that table; ids in byte order, each once.
"""

import json
import sqlite3
import sys


def number_text(v):
    if isinstance(v, int):
        return str(v)
    return repr(v)  # shortest text that reads back the same


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def field_values(doc, field):
    if field not in doc:
        return [""]
    v = doc[field]
    if isinstance(v, bool):
        return ["true" if v else "false"]
    if is_number(v):
        return [number_text(v)]
    if isinstance(v, str):
        return [v]
    if isinstance(v, list):
        out = []
        for e in v:
            if is_number(e):
                out.append(number_text(e))
            elif isinstance(e, str):
                out.append(e)
            else:
                out.append("")
        return out
    return [""]  # null, object


def join(prefix, part):
    return part if prefix == "" else prefix + "|" + part


def combine(lists):
    out = [""]
    for values in lists:
        out = [join(p, v) for p in out for v in values]
    return out


def ascii_lower(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def main():
    db, schema_path, queries_path = sys.argv[1:4]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(queries_path, encoding="utf-8") as f:
        queries = json.load(f)
    con = sqlite3.connect(db)
    problems = []

    docs = {}
    for oid, table, data in con.execute("SELECT id, table_name, data FROM brenz_objects"):
        doc = json.loads(data)
        compact = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        if compact != data:
            problems.append("%s: stored text is not compact JSON with sorted keys" % oid)
        if doc.get("id") != oid:
            problems.append("%s: the row's id is not the document's" % oid)
        docs[oid] = (table, doc)

    rows = list(con.execute(
        "SELECT table_name, index_name, vals, object_id FROM brenz_index ORDER BY id"))
    by_object = {}
    for table, index, vals, oid in rows:
        by_object.setdefault((table, oid), []).append((index, vals))

    for oid, (table, doc) in docs.items():
        expected = []
        for entry in schema.get(table, {}).get("indexes", []):
            name = entry.get("name", "_".join(entry["fields"]))
            for v in combine([field_values(doc, f) for f in entry["fields"]]):
                expected.append((name, v))
        got = by_object.get((table, oid), [])
        if got != expected:
            problems.append("%s in %s: index rows %r, expected %r" % (oid, table, got, expected))

    answers = []
    for table, index, values in queries:
        prefix = ""
        for v in values:
            prefix = join(prefix, v)
        prefix = ascii_lower(prefix)
        ids = {oid for (t, i, vals, oid) in rows
               if t == table and i == index and ascii_lower(vals).startswith(prefix)}
        ids = [oid for oid in ids if oid in docs and docs[oid][0] == table]
        answers.append(sorted(ids, key=lambda s: s.encode("utf-8")))

    json.dump({"problems": problems, "find": answers}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
