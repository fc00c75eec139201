"""Reference derivation of invite keys for the model tests, written from the scheme alone: scrypt
(N = 16384, r = 8, p = 1) to 32 bytes of the passphrase's UTF-8 bytes, salted with the first 32
bytes of SHA-512 of "space seedz"; an invite made without a passphrase uses the default wording.
Payloads are opened by reference.py beside this file.

    invite_key.py key [PASSPHRASE]          prints the invite key as base64
    invite_key.py open BODY [PASSPHRASE]    prints the plaintext of an invite's body
"""

import base64
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference import open_payload  # noqa: E402

DEFAULT_PASSPHRASE = "fallback invite wording if absent."
SALT_TEXT = b"space seedz"


def invite_key(passphrase):
    words = DEFAULT_PASSPHRASE if passphrase is None else passphrase
    salt = hashlib.sha512(SALT_TEXT).digest()[:32]
    return hashlib.scrypt(words.encode("utf-8"), salt=salt, n=16384, r=8, p=1,
                          maxmem=64 * 1024 * 1024, dklen=32)


def main():
    cmd = sys.argv[1]
    if cmd == "key":
        passphrase = sys.argv[2] if len(sys.argv) > 2 else None
        sys.stdout.write(base64.b64encode(invite_key(passphrase)).decode())
    elif cmd == "open":
        passphrase = sys.argv[3] if len(sys.argv) > 3 else None
        plain = open_payload(invite_key(passphrase), base64.b64decode(sys.argv[2], validate=True))
        sys.stdout.write(plain.decode("utf-8"))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
