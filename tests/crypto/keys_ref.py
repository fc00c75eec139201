#!/usr/bin/python3
"""Key derivation, digests and sealed boxes computed by implementations other than the core's,
for the interoperability tests.

    keys_ref.py probe MODULE                 exits 0, or 77 when MODULE cannot be used
    keys_ref.py genkey PASSWORD:SALTTEXT ... scrypt (N 16384, r 8, p 1, 32 bytes) with the salt
                                             SHA-512(SALTTEXT)[:32] (hashlib)
    keys_ref.py sha256 DATA ...              digests (hashlib)
    keys_ref.py sha512 DATA ...
    keys_ref.py seal PUBLIC:MESSAGE ...      the byte 3 and a sealed box (PyNaCl)
    keys_ref.py open SECRET:SEALED ...       the message, or FAIL (PyNaCl)
    keys_ref.py pubkey SECRET ...            the public key of a secret key (PyNaCl)

One result per line; every field is hex (an empty field is an empty byte string). MODULE is
"hashlib" or "nacl".
"""
import sys

SKIP = 77
VERSION = 3


def need(module):
    try:
        if module == "hashlib":
            import hashlib
            hashlib.scrypt  # missing when Python's OpenSSL lacks scrypt
            return hashlib
        if module == "nacl":
            import nacl.public
            return nacl.public
    except (ImportError, AttributeError) as e:
        print(f"missing module for {module}: {e}")
        sys.exit(SKIP)
    print(f"unknown module {module}")
    sys.exit(2)


def main():
    op, args = sys.argv[1], sys.argv[2:]
    if op == "probe":
        need(args[0])
        return
    for arg in args:
        fields = [bytes.fromhex(f) for f in arg.split(":")]
        if op == "genkey":
            hashlib = need("hashlib")
            password, salt_text = fields
            salt = hashlib.sha512(salt_text).digest()[:32]
            key = hashlib.scrypt(password, salt=salt, n=16384, r=8, p=1, dklen=32,
                                 maxmem=64 * 1024 * 1024)
            print(key.hex())
        elif op in ("sha256", "sha512"):
            hashlib = need("hashlib")
            print(getattr(hashlib, op)(fields[0]).hexdigest())
        elif op == "seal":
            public = need("nacl")
            pk, message = fields
            print((bytes([VERSION]) + public.SealedBox(public.PublicKey(pk)).encrypt(message)).hex())
        elif op == "open":
            public = need("nacl")
            import nacl.exceptions
            sk, sealed = fields
            if not sealed or sealed[0] != VERSION:
                print("FAIL")
                continue
            try:
                print(public.SealedBox(public.PrivateKey(sk)).decrypt(sealed[1:]).hex())
            except nacl.exceptions.CryptoError:
                print("FAIL")
        elif op == "pubkey":
            public = need("nacl")
            print(public.PrivateKey(fields[0]).public_key.encode().hex())
        else:
            print(f"unknown operation {op}")
            sys.exit(2)


if __name__ == "__main__":
    main()
