"""Opens a sealed invite as the invitee would, written from the scheme alone (never from the code
it checks), and prints the space key it carries.

    open_invite.py INVITE [--passphrase TEXT] [--secret-key BASE64]

INVITE is the invite's JSON text as it travels (its clear fields and "body"), "@PATH" to read it
from a file, or "-" to read it from standard input. Without --passphrase the body is opened with
the built-in fallback wording, as an invitee who was given no passphrase does. --secret-key is
the invitee's X25519 secret key (standard base64, 32 bytes); it is needed when the invite says
"is_pubkey_protected".

Exit status and output:
    0  standard output holds the space key (standard base64, no newline)
    1  the invite does not open: wrong passphrase, wrong or missing secret key, a message that is
       not {"space_key": ...} (the reason on standard error)
    2  bad usage or an invite that is not JSON
    3  the clear invite carries "message", the field that must only travel inside "body"

The scheme: the invite key is scrypt (N = 16384, r = 8, p = 1, 32 bytes) of the passphrase's
UTF-8 bytes, salted with the first 32 bytes of SHA-512 of "space seedz"; "body" is a version 6
payload (ChaCha20-Poly1305, see reference.py) of {"message": base64}; the message is either the
plain {"space_key": base64} or the byte 3 followed by a sealed box of it for the invitee's key.
"""

import argparse
import base64
import binascii
import json
import os
import sys

import nacl.exceptions
import nacl.public

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from invite_key import invite_key  # noqa: E402
from reference import open_payload  # noqa: E402

SEALED_VERSION = 3


class Refused(Exception):
    pass


def read_invite(arg):
    if arg == "-":
        text = sys.stdin.read()
    elif arg.startswith("@"):
        with open(arg[1:], encoding="utf-8") as f:
            text = f.read()
    else:
        text = arg
    return json.loads(text)


def space_key_of(invite, passphrase, secret_key):
    body = invite.get("body")
    if not isinstance(body, str):
        raise Refused("the invite has no body")
    try:
        plain = open_payload(invite_key(passphrase), base64.b64decode(body, validate=True))
    except Exception as e:  # cryptography's InvalidTag and a malformed payload alike
        raise Refused("the body does not open: %s" % type(e).__name__) from None
    private = json.loads(plain.decode("utf-8"))
    if set(private) != {"message"}:
        raise Refused("the private part holds %s, not only \"message\"" % sorted(private))
    message = base64.b64decode(private["message"], validate=True)

    if invite.get("is_pubkey_protected") is True:
        if secret_key is None:
            raise Refused("the message is sealed to a public key and no secret key was given")
        if not message or message[0] != SEALED_VERSION:
            raise Refused("the sealed message does not start with version %d" % SEALED_VERSION)
        box = nacl.public.SealedBox(nacl.public.PrivateKey(secret_key))
        try:
            message = box.decrypt(message[1:])
        except nacl.exceptions.CryptoError:
            raise Refused("the sealed message does not open with this secret key") from None

    try:
        plain_message = json.loads(message.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise Refused("the message is not JSON text") from None
    if not isinstance(plain_message, dict) or set(plain_message) != {"space_key"}:
        raise Refused("the message is not {\"space_key\": ...}")
    compact = json.dumps(plain_message, separators=(",", ":")).encode("utf-8")
    if compact != message:
        raise Refused("the message is not written compactly")
    space_key = base64.b64decode(plain_message["space_key"], validate=True)
    if len(space_key) != 32:
        raise Refused("the space key has %d bytes" % len(space_key))
    return plain_message["space_key"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("invite")
    parser.add_argument("--passphrase")
    parser.add_argument("--secret-key")
    args = parser.parse_args()
    try:
        invite = read_invite(args.invite)
        secret_key = None
        if args.secret_key is not None:
            secret_key = base64.b64decode(args.secret_key, validate=True)
            if len(secret_key) != 32:
                raise ValueError("the secret key must be 32 bytes")
    except (ValueError, binascii.Error, OSError) as e:
        print("open_invite.py: %s" % e, file=sys.stderr)
        return 2
    if not isinstance(invite, dict):
        print("open_invite.py: the invite is not a JSON object", file=sys.stderr)
        return 2
    if "message" in invite:
        print("open_invite.py: the clear invite carries \"message\"", file=sys.stderr)
        return 3
    try:
        sys.stdout.write(space_key_of(invite, args.passphrase, secret_key))
    except (Refused, ValueError, binascii.Error) as e:
        print("open_invite.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
