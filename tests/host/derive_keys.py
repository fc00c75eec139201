"""Derives every key of an account from the records a sync server keeps and the user's
passphrases, the way any other client of the format would: scrypt gives a user key per
passphrase; a user key opens the user's body (its "privkey") and the keychain entries it sealed,
whose "k" are the space keys; a space key unwraps each note key from the note's "keys" entry.
Prints each key found once, one line each, as standard base64 and as hex: what a log line or an
error text would show if it let a key out.

  derive_keys.py <records.json> <user name> <passphrase>...

records.json holds the server's records of the user in the order it stored them, each
{"type", "action", "item_id", "data"}. Exits 1 when no space key opens (nothing to look for).
"""
import base64
import json
import sys

sys.dont_write_bytecode = True  # no cache of the shared module beside the sources
from open_space import open_body, open_payload, user_key


def try_open(keys: list, body: str):
    for key in keys:
        try:
            return open_body(key, body)
        except Exception:  # sealed under another key
            continue
    return None


def main():
    path, username, passphrases = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(path) as f:
        records = [r for r in json.load(f) if r.get("data")]
    user_keys = [user_key(username, p) for p in passphrases]
    found = list(user_keys)
    space_keys = {}
    for r in records:
        data = r["data"]
        if not isinstance(data.get("body"), str):
            continue
        if r.get("type") == "user":
            opened = try_open(user_keys, data["body"])
            if opened and opened.get("privkey"):
                found.append(base64.b64decode(opened["privkey"]))
        elif r.get("type") == "keychain" and data.get("type") == "space":
            opened = try_open(user_keys, data["body"])
            if opened:
                space_keys.setdefault(data["item_id"], set()).add(base64.b64decode(opened["k"]))
    if not space_keys:
        sys.exit("no space key opened")
    for keys in space_keys.values():
        found.extend(sorted(keys))
    for r in records:
        if r.get("type") != "note":
            continue
        for ref in r["data"].get("keys") or []:
            for space_key in space_keys.get(ref.get("s"), ()):
                try:
                    found.append(open_payload(space_key, base64.b64decode(ref["k"])))
                except Exception:
                    continue
    seen = set()
    for key in found:
        if key in seen:
            continue
        seen.add(key)
        print(base64.b64encode(key).decode())
        print(key.hex())


if __name__ == "__main__":
    main()
