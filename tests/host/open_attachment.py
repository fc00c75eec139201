"""Opens a note's attachment file from the user database and the user's name and passphrase
alone, the way any other client of the format would: scrypt gives the user key, the user key
opens the keychain entry of the note's space, whose "k" is the space key; the space key unwraps
the note's key from the note's "keys" entry {"s": space id, "k": ...}, and the note key opens the
file, which is one payload. Prints the attachment's bytes as hex, or with --digest the SHA-256
of the bytes as hex and their length (for attachments too large to print).

  open_attachment.py [--digest] <database> <user name> <passphrase> <note id> <attachment file>
"""
import base64
import hashlib
import sqlite3
import sys

sys.dont_write_bytecode = True  # no cache of the shared module beside the sources
from open_space import documents, open_body, open_payload, user_key


def main():
    args = sys.argv[1:]
    digest = args[:1] == ["--digest"]
    db, username, passphrase, note_id, path = args[1:6] if digest else args[:5]
    conn = sqlite3.connect(db)
    [note] = [n for n in documents(conn, "notes") if n["id"] == note_id]
    space_id = note["space_id"]
    [entry] = [e for e in documents(conn, "keychain")
               if e["type"] == "space" and e["item_id"] == space_id]
    space_key = base64.b64decode(open_body(user_key(username, passphrase), entry["body"])["k"])
    [ref] = [r for r in note["keys"] if r.get("s") == space_id]
    note_key = open_payload(space_key, base64.b64decode(ref["k"]))
    assert len(note_key) == 32
    with open(path, "rb") as f:
        plain = open_payload(note_key, f.read())
    print(f"{hashlib.sha256(plain).hexdigest()} {len(plain)}" if digest else plain.hex())


if __name__ == "__main__":
    main()
