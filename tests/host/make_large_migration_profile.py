#!/usr/bin/python3
"""The old profile of the host's large migration, sealed with the older format's writers of
tests/migrate/make_old_data.py (Python's own cryptography, not the code under test).

Usage: make_large_migration_profile.py BYTES OUT_DIR

Writes into OUT_DIR:
    login.json: "username", "password", "user_id", "v1_auth" (the auth text the old server
        accepts).
    sync_full.json: the "/sync/full" reply: one note, its key in the keychain, whose attachment
        holds BYTES bytes.
    files/<note id>: the attachment as the old server serves it (encrypted, version 4, written
        piece by piece, so that its size costs no memory here).
    expected.json: "note_text" (the note's text), "sha256" (hex of SHA-256 of the attachment's
        plaintext) and "size" (its length).
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "migrate"))
import make_old_data as old  # noqa: E402

USERNAME = "large.user@example.com"
PASSWORD = "large passphrase"
USER_ID = "u-old-large"
NOTE = "5b0000000000000000000001"
TEXT = "archive scanned at full resolution"


def main():
    size, out = int(sys.argv[1]), sys.argv[2]
    os.makedirs(os.path.join(out, "files"), exist_ok=True)
    user_key = old.key_v1(USERNAME.encode(), PASSWORD.encode())
    s = old.Store(user_key)
    note_key = old.det("host-large-note")

    def seal(key, value):
        return s.seal(key, json.dumps(value).encode(), 5)

    s.add("keychain", {"id": "kc-large", "item_id": NOTE, "user_id": USER_ID,
                       "body": seal(user_key, {"k": old.b64(note_key)})})
    meta = {"name": "archive.bin", "type": "application/octet-stream", "size": size}
    s.add("note", {"id": NOTE, "user_id": USER_ID, "file": {"body": seal(note_key, meta)},
                   "body": seal(note_key, {"title": "Archive", "text": TEXT})})
    digest = old.write_large_v4(os.path.join(out, "files", NOTE), s, note_key, size,
                                "host-large-attachment")

    old.write_json(os.path.join(out, "login.json"), {
        "username": USERNAME, "password": PASSWORD, "user_id": USER_ID,
        "v1_auth": old.auth_v1(USERNAME.encode(), PASSWORD.encode())[1]})
    old.write_json(os.path.join(out, "sync_full.json"), {"records": s.records})
    old.write_json(os.path.join(out, "expected.json"), {
        "note_text": TEXT, "sha256": digest["sha256"], "size": digest["size"]})


if __name__ == "__main__":
    main()
