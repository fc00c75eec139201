#!/usr/bin/python3
"""Writes and reads version 6 payloads with a ChaCha20-Poly1305 implementation other than the
core's, for the interoperability tests.

    payload_ref.py IMPL encrypt KEY:NONCE:PLAINTEXT ...   one payload per line
    payload_ref.py IMPL decrypt KEY:PAYLOAD ...           one plaintext per line, or FAIL

IMPL is "cryptography" (OpenSSL) or "nacl" (PyNaCl); every field is hex (an empty field is an
empty byte string). Exits 77 when IMPL's module cannot be imported.

Payload: version (2 bytes, big-endian) | description length | description (cipher index) |
nonce length | nonce | ciphertext and tag; the header is the additional data, rebuilt with a
one-byte description when reading.
"""
import struct
import sys

SKIP = 77


def load(impl):
    try:
        if impl == "cryptography":
            from cryptography.exceptions import InvalidTag
            from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

            def seal(key, nonce, ad, msg):
                return ChaCha20Poly1305(key).encrypt(nonce, msg, ad)

            def open_(key, nonce, ad, ct):
                try:
                    return ChaCha20Poly1305(key).decrypt(nonce, ct, ad)
                except InvalidTag:
                    return None

            return seal, open_
        if impl == "nacl":
            from nacl.bindings import (crypto_aead_chacha20poly1305_ietf_decrypt,
                                       crypto_aead_chacha20poly1305_ietf_encrypt)
            from nacl.exceptions import CryptoError

            def seal(key, nonce, ad, msg):
                return crypto_aead_chacha20poly1305_ietf_encrypt(msg, ad, nonce, key)

            def open_(key, nonce, ad, ct):
                try:
                    return crypto_aead_chacha20poly1305_ietf_decrypt(ct, ad, nonce, key)
                except CryptoError:
                    return None

            return seal, open_
    except ImportError as e:
        print(f"missing module for {impl}: {e}")
        sys.exit(SKIP)
    print(f"unknown implementation {impl}")
    sys.exit(2)


def header(version, cipher, nonce):
    return struct.pack(">HBBB", version, 1, cipher, len(nonce)) + nonce


def parse(payload):
    version, desc_len = struct.unpack(">HB", payload[:3])
    cipher = payload[3]
    nonce_len = payload[3 + desc_len]
    nonce = payload[4 + desc_len:4 + desc_len + nonce_len]
    return version, cipher, nonce, payload[4 + desc_len + nonce_len:]


def main():
    impl, op, cases = sys.argv[1], sys.argv[2], sys.argv[3:]
    seal, open_ = load(impl)
    for case in cases:
        fields = [bytes.fromhex(f) for f in case.split(":")]
        if op == "encrypt":
            key, nonce, msg = fields
            ad = header(6, 0, nonce)
            print((ad + seal(key, nonce, ad, msg)).hex())
        elif op == "decrypt":
            key, payload = fields
            version, cipher, nonce, ct = parse(payload)
            plain = open_(key, nonce, header(version, cipher, nonce), ct) if cipher == 0 else None
            print("FAIL" if plain is None else plain.hex())
        else:
            print(f"unknown operation {op}")
            sys.exit(2)


if __name__ == "__main__":
    main()
