"""Opens the spaces of a user database from the user's name and passphrase alone, the way any
other client of the format would: scrypt gives the user key, the user key opens each keychain
entry's body, whose "k" opens the space's body. Prints one line per space: its title.

  open_space.py <database> <user name> <passphrase>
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


def open_body(key: bytes, body: str) -> dict:
    return json.loads(open_payload(key, base64.b64decode(body)))


def user_key(username: str, passphrase: str) -> bytes:
    # The name as typed at login is lower-cased first.
    salt = hashlib.sha512(b"v0/" + username.lower().encode()).digest()[:32]
    return hashlib.scrypt(passphrase.encode(), salt=salt, n=16384, r=8, p=1,
                          maxmem=64 * 1024 * 1024, dklen=32)


def documents(conn: sqlite3.Connection, table: str) -> list:
    return [json.loads(d) for (d,) in conn.execute(
        "SELECT data FROM brenz_objects WHERE table_name = ? ORDER BY id", (table,))]


def space_keys(conn: sqlite3.Connection, key: bytes) -> dict:
    """The keys of the user's spaces by space id, from the keychain opened with the user key."""
    return {entry["item_id"]: base64.b64decode(open_body(key, entry["body"])["k"])
            for entry in documents(conn, "keychain") if entry["type"] == "space"}


def main():
    db, username, passphrase = sys.argv[1], sys.argv[2], sys.argv[3]
    conn = sqlite3.connect(db)
    keys = space_keys(conn, user_key(username, passphrase))
    for space in documents(conn, "spaces"):
        print(open_body(keys[space["id"]], space["body"])["title"])


if __name__ == "__main__":
    main()
