"""Opens a note from the records a sync server keeps, with the user's name and passphrase alone:
scrypt gives the user key, which opens the keychain entry of the note's space (the latest record
of it wins); its "k" is the space key, which unwraps the note's key from the note's "keys" entry;
the note key opens the note's body. Prints the note's text.

  open_server_note.py <records.json> <user name> <passphrase> <note id>

records.json holds the server's records of the user in the order it stored them, each
{"type", "action", "item_id", "data"}.
"""
import base64
import json
import sys

sys.dont_write_bytecode = True  # no cache of the shared module beside the sources
from open_space import open_body, open_payload, user_key


def latest(records: list, kind: str, item_id: str) -> dict:
    found = [r["data"] for r in records
             if r.get("type") == kind and r.get("item_id") == item_id and r.get("data")]
    assert found, f"no {kind} record for the item"
    return found[-1]


def main():
    path, username, passphrase, note_id = sys.argv[1:5]
    with open(path) as f:
        records = json.load(f)
    note = latest(records, "note", note_id)
    space_id = note["space_id"]
    entries = [r["data"] for r in records if r.get("type") == "keychain" and r.get("data")
               and r["data"].get("type") == "space" and r["data"].get("item_id") == space_id]
    assert entries, "no keychain entry for the note's space"
    space_key = base64.b64decode(open_body(user_key(username, passphrase), entries[-1]["body"])["k"])
    [ref] = [r for r in note["keys"] if r.get("s") == space_id]
    note_key = open_payload(space_key, base64.b64decode(ref["k"]))
    print(open_body(note_key, note["body"])["text"])


if __name__ == "__main__":
    main()
