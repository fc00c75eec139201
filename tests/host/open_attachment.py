"""Opens a note's attachment file from the user database and the user's name and passphrase
alone, the way any other client of the format would: scrypt gives the user key, the user key
opens the keychain entry of the note's space, whose "k" is the space key; the space key unwraps
the note's key from the note's "keys" entry {"s": space id, "k": ...}, and the note key opens the
file, which is one payload. Prints the attachment's bytes as hex.

  open_attachment.py <database> <user name> <passphrase> <note id> <attachment file>
"""
import base64
import hashlib
import json
import sqlite3
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def open_payload(key: bytes, payload: bytes) -> bytes:
    # version 6 (2 bytes), description length 1, cipher 0, nonce length, nonce, sealed text;
    # the header up to the nonce's end is the additional data.
    assert payload[0:2] == b"\x00\x06" and payload[2] == 1 and payload[3] == 0
    n = payload[4]
    nonce = payload[5:5 + n]
    return ChaCha20Poly1305(key).decrypt(nonce, payload[5 + n:], payload[:5 + n])


def main():
    db, username, passphrase, note_id, path = (sys.argv[1], sys.argv[2].lower(), sys.argv[3],
                                               sys.argv[4], sys.argv[5])
    salt = hashlib.sha512(b"v0/" + username.encode()).digest()[:32]
    user_key = hashlib.scrypt(passphrase.encode(), salt=salt, n=16384, r=8, p=1,
                              maxmem=64 * 1024 * 1024, dklen=32)
    conn = sqlite3.connect(db)
    rows = lambda table: [json.loads(d) for (d,) in conn.execute(
        "SELECT data FROM brenz_objects WHERE table_name = ? ORDER BY id", (table,))]
    [note] = [n for n in rows("notes") if n["id"] == note_id]
    space_id = note["space_id"]
    [entry] = [e for e in rows("keychain") if e["type"] == "space" and e["item_id"] == space_id]
    entry_body = json.loads(open_payload(user_key, base64.b64decode(entry["body"])))
    space_key = base64.b64decode(entry_body["k"])
    [ref] = [r for r in note["keys"] if r.get("s") == space_id]
    note_key = open_payload(space_key, base64.b64decode(ref["k"]))
    assert len(note_key) == 32
    with open(path, "rb") as f:
        print(open_payload(note_key, f.read()).hex())


if __name__ == "__main__":
    main()
