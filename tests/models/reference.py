"""Reference reader and writer of version 6 payloads for the model tests, written from the
format alone: a 2-byte big-endian version, a 1-byte description length, the description (its
first byte the cipher index, 0 = ChaCha20-Poly1305 IETF), a 1-byte nonce length, the nonce, then
ciphertext and tag. The header bytes are the additional data.

    reference.py open KEY PAYLOAD     prints the plaintext (KEY and PAYLOAD in base64)
    reference.py unwrap PARENT TEXT   prints the unwrapped key as base64
    reference.py seal KEY TEXT        prints a payload of TEXT (UTF-8) as base64
"""

import base64
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def parse(payload):
    version = int.from_bytes(payload[0:2], "big")
    desc_len = payload[2]
    desc = payload[3:3 + desc_len]
    nonce_len = payload[3 + desc_len]
    nonce = payload[4 + desc_len:4 + desc_len + nonce_len]
    header = payload[:4 + desc_len + nonce_len]
    body = payload[4 + desc_len + nonce_len:]
    if version != 6 or desc_len != 1 or desc[0] != 0 or nonce_len != 12:
        raise SystemExit("unexpected header: version %d, description %r, nonce length %d"
                         % (version, desc, nonce_len))
    return header, nonce, body


def open_payload(key, payload):
    header, nonce, body = parse(payload)
    return ChaCha20Poly1305(key).decrypt(nonce, body, header)


def main():
    cmd = sys.argv[1]
    if cmd == "open":
        plain = open_payload(base64.b64decode(sys.argv[2], validate=True),
                             base64.b64decode(sys.argv[3], validate=True))
        sys.stdout.write(plain.decode("utf-8"))
    elif cmd == "unwrap":
        plain = open_payload(base64.b64decode(sys.argv[2], validate=True),
                             base64.b64decode(sys.argv[3], validate=True))
        sys.stdout.write(base64.b64encode(plain).decode())
    elif cmd == "seal":
        key = base64.b64decode(sys.argv[2], validate=True)
        nonce = os.urandom(12)
        header = (6).to_bytes(2, "big") + bytes([1, 0, 12]) + nonce
        sealed = ChaCha20Poly1305(key).encrypt(nonce, sys.argv[3].encode("utf-8"), header)
        sys.stdout.write(base64.b64encode(header + sealed).decode())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
