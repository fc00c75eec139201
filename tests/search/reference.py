"""Independent answers to note searches.

Usage: reference.py NOTES_JSON QUERIES_JSON

Builds its own in-memory SQLite database from the notes (a JSON array of notes in their JSON
form) with Python's sqlite3 module: an FTS4 table of the content texts, the notes table and the
tag rows, by the rules written out below (not by the core's code). Then answers every query of
the second file the plain way: the full-text ids fetched first and pasted back as one
placeholder per id, one SELECT per filter, joined with INTERSECT and UNION, a COUNT over the
same text for the total, and the tag counts over the ids of the first 99999 matches.

Prints one JSON array, per query either {"ids": [...], "total": n, "tags": [[tag, count], ...]}
or {"error": "bad_value"} (sort column or direction) or {"error": "fts"} (a full-text query
SQLite refuses).

Rules that are decisions rather than SQL: a tag filter counts distinct tags (a note tagged x, x
does not match x AND y; a tag listed twice counts once); notes that tie on the sort column are
ordered by id in the same direction.
"""

import json
import sqlite3
import sys

COLUMNS = ["id", "space_id", "board_id", "has_file", "created", "mod", "type", "color", "url"]
NO_CREATED = 99999999
TAG_NOTES = 99999


def created_of(note_id):
    def hex_number(text):
        if not text or any(c not in "0123456789abcdefABCDEF" for c in text.lstrip("+-")):
            return None
        return int(text, 16)

    raw = note_id.encode("utf-8")
    if len(raw) == 80:
        v = hex_number(note_id[:12])
    elif len(raw) == 24:
        v = hex_number(note_id[:8])
        v = None if v is None else v * 1000
    else:
        v = None
    return NO_CREATED if v is None else v


def content_of(note):
    tags = note.get("tags") or []
    file_name = (note.get("file") or {}).get("name") or ""
    parts = [note.get("title") or "", note.get("text") or "", " ".join(tags),
             note.get("url") or "", file_name]
    return " ".join(parts)


def build(notes):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE objects USING fts4 (id, content)")
    db.execute("CREATE TABLE notes (id VARCHAR(64) PRIMARY KEY, space_id VARCHAR(96), "
               "board_id VARCHAR(96), has_file BOOL, created INTEGER, mod INTEGER, "
               "type VARCHAR(32), color INTEGER, url VARCHAR(256))")
    db.execute("CREATE TABLE notes_tags (id ROWID, note_id VARCHAR(64), tag VARCHAR(128))")
    for n in notes:
        board = n.get("board_id") or None
        note_type = n.get("type")
        db.execute("INSERT INTO notes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   (n["id"], n["space_id"], board, 1 if n.get("has_file") else 0,
                    created_of(n["id"]), n.get("mod"),
                    "text" if note_type is None else note_type,
                    n.get("color") if n.get("color") is not None else 0, n.get("url")))
        for tag in n.get("tags") or []:
            db.execute("INSERT INTO notes_tags (note_id, tag) VALUES (?, ?)", (n["id"], tag))
        db.execute("INSERT INTO objects (id, content) VALUES (?, ?)", (n["id"], content_of(n)))
    return db


def marks(n):
    return ",".join("?" * n)


def all_tags_part(tags):
    distinct = sorted(set(tags))
    sql = ("SELECT note_id FROM notes_tags WHERE tag IN (" + marks(len(distinct)) +
           ") GROUP BY note_id HAVING COUNT(DISTINCT tag) = ?")
    return sql, distinct + [len(distinct)]


def find(db, q, page=None, per_page=None):
    incl, excl, values = [], [], []
    incl.append("SELECT id FROM notes WHERE space_id = ?")
    values.append(q["space_id"])
    if q.get("text") is not None:
        try:
            ids = [r[0] for r in db.execute(
                "SELECT id FROM objects WHERE content MATCH ? ORDER BY id ASC", (q["text"],))]
        except sqlite3.OperationalError:
            return {"error": "fts"}
        incl.append("SELECT id FROM notes WHERE id IN (" + marks(len(ids)) + ")")
        values += ids
    if q.get("notes"):
        incl.append("SELECT id FROM notes WHERE id IN (" + marks(len(q["notes"])) + ")")
        values += q["notes"]
    if q.get("boards"):
        incl.append("SELECT id FROM notes WHERE board_id IN (" + marks(len(q["boards"])) + ")")
        values += q["boards"]
    if q.get("tags"):
        sql, vals = all_tags_part(q["tags"])
        incl.append(sql)
        values += vals
    for field in ("type", "url", "has_file", "color"):
        if q.get(field) is not None:
            incl.append("SELECT id FROM notes WHERE " + field + " = ?")
            v = q[field]
            values.append((1 if v else 0) if field == "has_file" else v)
    excl_values = []
    if q.get("exclude_tags"):
        sql, vals = all_tags_part(q["exclude_tags"])
        excl.append(sql)
        excl_values += vals
    base = "SELECT id FROM notes WHERE id IN (" + " intersect ".join(incl) + ")"
    if excl:
        base += " AND id NOT IN (" + " union ".join(excl) + ")"
    values += excl_values

    column = q.get("sort") or "id"
    direction = q.get("sort_direction") or "desc"
    if column.lower() not in COLUMNS or direction.lower() not in ("asc", "desc"):
        return {"error": "bad_value"}
    column, direction = column.lower(), direction.upper()
    order = "ORDER BY " + column + " " + direction
    if column != "id":
        order += ", id " + direction

    page = q.get("page", 0) if page is None else page
    per_page = q.get("per_page", 0) if per_page is None else per_page
    page = 1 if page < 1 else page
    per_page = 50 if per_page < 1 else per_page
    offset = (page - 1) * per_page
    stmt = base + " " + order + " LIMIT " + str(per_page) + " OFFSET " + str(offset)
    ids = [r[0] for r in db.execute(stmt, values)]
    total = db.execute("SELECT COUNT(search.id) AS total FROM (" + base + ") AS search",
                       values).fetchone()[0]
    return {"ids": ids, "total": total}


def find_tags(db, q):
    found = find(db, q, page=1, per_page=TAG_NOTES)
    if "error" in found:
        return found
    ids = found["ids"]
    if not ids:
        return []
    rows = db.execute("SELECT tag, count(tag) AS tag_count FROM notes_tags WHERE note_id IN (" +
                      marks(len(ids)) + ") GROUP BY tag ORDER BY tag_count DESC, tag ASC", ids)
    return [[t, c] for t, c in rows]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        notes = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        queries = json.load(f)
    db = build(notes)
    out = []
    for q in queries:
        r = find(db, q)
        if "error" not in r:
            r["tags"] = find_tags(db, q)
        out.append(r)
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
