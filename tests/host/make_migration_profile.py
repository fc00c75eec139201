#!/usr/bin/python3
"""The old profile of the host's migration scenarios, sealed with the older format's writers of
tests/migrate/make_old_data.py (Python's own cryptography, not the code under test).

Usage: make_migration_profile.py OUT_DIR

Writes into OUT_DIR:
    login.json: "username", "password", "user_id", "v1_auth" (the auth text the old server
        accepts).
    sync_full.json: the "/sync/full" reply: two boards, "Home" (its key in the keychain) and
        "Recipes" under it (its key wrapped with Home's), and three notes: one in Recipes, one
        whose "boards" name a board that was never migrated and then Home, and one in no board
        with an attachment. Every id is an older 24-character id.
    files/<note id>: the attachment as the old server serves it (encrypted).
    plain.json: what the migration must give: "notes": {old id: {"title", "text", "board"
        (the new title of its board, or null)}}, "boards": [the new titles], "file_note" (old
        id), "file_plain_base64" (the attachment's plaintext).
"""

import base64
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "migrate"))
import make_old_data as old  # noqa: E402

USERNAME = "old.user@example.com"
PASSWORD = "old passphrase"
USER_ID = "u-old-host"
HOME = "5a0000000000000000000001"
RECIPES = "5a0000010000000000000002"
NOTE_RECIPE = "5a0000020000000000000003"
NOTE_GARDEN = "5a0000030000000000000004"
NOTE_FILE = "5a0000040000000000000005"


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "files"), exist_ok=True)
    user_key = old.key_v1(USERNAME.encode(), PASSWORD.encode())
    s = old.Store(user_key)
    home_key = old.det("host-home")
    recipes_key = old.det("host-recipes")
    note_keys = {n: old.det("host-" + n) for n in (NOTE_RECIPE, NOTE_GARDEN, NOTE_FILE)}

    def seal(key, value, version=5):
        return s.seal(key, json.dumps(value).encode(), version)

    def keychain(entry_id, item_id, key):
        s.add("keychain", {"id": entry_id, "item_id": item_id, "user_id": USER_ID,
                           "body": seal(user_key, {"k": old.b64(key)})})

    def ref(to, to_key, key):
        return {"b": to, "k": s.seal(to_key, key, 5)}

    keychain("kc-home", HOME, home_key)
    keychain("kc-file", NOTE_FILE, note_keys[NOTE_FILE])
    # Recipes comes first: its key is reached through Home, which comes later.
    s.add("board", {"id": RECIPES, "user_id": USER_ID, "parent_id": HOME,
                    "keys": [ref(HOME, home_key, recipes_key)],
                    "body": seal(recipes_key, {"title": "Recipes"})})
    s.add("board", {"id": HOME, "user_id": USER_ID, "body": seal(home_key, {"title": "Home"}, 1)})
    s.add("note", {"id": NOTE_RECIPE, "user_id": USER_ID, "board_id": RECIPES,
                   "keys": [ref(RECIPES, recipes_key, note_keys[NOTE_RECIPE])],
                   "body": seal(note_keys[NOTE_RECIPE],
                                {"title": "Pancakes", "text": "buttermilk pancakes with blueberries"},
                                2000)})
    s.add("note", {"id": NOTE_GARDEN, "user_id": USER_ID,
                   "boards": ["5affffff0000000000000009", HOME],
                   "keys": [ref(HOME, home_key, note_keys[NOTE_GARDEN])],
                   "body": seal(note_keys[NOTE_GARDEN],
                                {"title": "Garden", "text": "garden plan with tomatoes"}, "text")})
    content = bytes((i * 37 + 11) & 0xFF for i in range(3000))
    meta = {"name": "receipt.bin", "type": "application/octet-stream", "size": len(content)}
    s.add("note", {"id": NOTE_FILE, "user_id": USER_ID,
                   "file": {"body": seal(note_keys[NOTE_FILE], meta)},
                   "body": seal(note_keys[NOTE_FILE],
                                {"title": "Receipt", "text": "scanned receipt from the hardware store"})})
    with open(os.path.join(out, "files", NOTE_FILE), "wb") as f:
        f.write(base64.b64decode(s.seal(note_keys[NOTE_FILE], content, 5)))

    old.write_json(os.path.join(out, "login.json"), {
        "username": USERNAME, "password": PASSWORD, "user_id": USER_ID,
        "v1_auth": old.auth_v1(USERNAME.encode(), PASSWORD.encode())[1]})
    old.write_json(os.path.join(out, "sync_full.json"), {"records": s.records})
    old.write_json(os.path.join(out, "plain.json"), {
        "boards": ["Home/Recipes", "Home"],
        "notes": {
            NOTE_RECIPE: {"title": "Pancakes", "text": "buttermilk pancakes with blueberries",
                          "board": "Home/Recipes"},
            NOTE_GARDEN: {"title": "Garden", "text": "garden plan with tomatoes", "board": "Home"},
            NOTE_FILE: {"title": "Receipt", "text": "scanned receipt from the hardware store",
                        "board": None},
        },
        "file_note": NOTE_FILE,
        "file_plain_base64": old.b64(content)})


if __name__ == "__main__":
    main()
