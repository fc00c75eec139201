"""Independent reference for the key and auth derivation, and for lower-casing user names.

  auth_ref.py auth <name hex> <passphrase hex>   -> "<key hex> <auth hex>" for name.lower()
  auth_ref.py lower <text hex>...                -> one line of hex per text, text.lower()

Arguments are hex of UTF-8 so that no shell or locale touches them.
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def derive(username: str, password: str):
    name = username.encode()
    pw = password.encode()
    salt = hashlib.sha512(b"v0/" + name).digest()[:32]
    # libsodium's scryptsalsa208sha256 at opslimit 524288 and memlimit 16 MiB is N=2^14, r=8, p=1.
    key = hashlib.scrypt(pw, salt=salt, n=16384, r=8, p=1, maxmem=64 * 1024 * 1024, dklen=32)
    nonce = hashlib.sha512(name).digest()[:12]
    header = bytes([0, 6, 1, 0, 12]) + nonce
    plain = hashlib.sha512(pw).hexdigest().encode()
    sealed = ChaCha20Poly1305(key).encrypt(nonce, plain, header)
    return key.hex(), (header + sealed).hex()


def text(arg: str) -> str:
    return bytes.fromhex(arg).decode()


def main():
    mode = sys.argv[1]
    if mode == "auth":
        key, auth = derive(text(sys.argv[2]).lower(), text(sys.argv[3]))
        print(key, auth)
    elif mode == "lower":
        for arg in sys.argv[2:]:
            print(text(arg).lower().encode().hex())
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
