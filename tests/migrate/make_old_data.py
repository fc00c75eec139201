#!/usr/bin/python3
"""Independent test data of the older format, written without the code under test.

Usage: make_old_data.py OUT_DIR
       make_old_data.py --large BYTES OUT_DIR

Only hashlib, hmac, base64, json and `cryptography` are used. Everything is deterministic: keys,
IVs and filler bytes come from SHA-256 of fixed labels, passwords are fixed, so two runs write the
same bytes. Binary values in the JSON files are lower-case hexadecimal unless a name says base64.

Files written into OUT_DIR:

derivations.json
    "cases": one per (user name, password): "username", "password" (JSON strings; UTF-8 when
    used), "v0_key", "v1_key" (hex of the 32-byte keys), "v1_key_iter1" (the version-1 key with
    1 iteration instead of 100000), "v0_iv" (hex of the version-0 IV), "v0_auth", "v1_auth" (the
    auth texts). Covers an empty name, non-ASCII names, names sharing a prefix, and a 16-byte and
    a 20-byte name with the same first 16 bytes (and so the same version-0 IV).
    "utf8_byte": cases whose password hash has the hex pair 'ff', '80', '81' or '01' at
    positions 18 and 19: "username", "password", "pair", "utf8_byte", "v1_auth".

payloads.json
    "ok": payloads that open: "name", "version", "key" (the key as stored: 32 bytes, or the UTF-8
    bytes of a key text), "payload" (the payload bytes), "stored" (the payload as it is stored in
    JSON: base64 of a binary payload, or the text form itself), "decrypted" (what decryption
    returns: without the leading byte for versions 4 and 5), and, for the payloads that the
    writers must reproduce byte for byte, "writer": {"fn": "encrypt", "iv", "utf8_byte", "data"}
    or {"fn": "encrypt_v0", "iv", "data"}.
    "errors": payloads that fail: "name", "key", "payload", "kind" (CryptoError kind: Boxed, Msg,
    Authentication, NotImplemented, Cipher) and "display" (its display text).
    "base64": the lenient reader: "text", then "bytes" (hex) or "error" (display text).
    "detect": stored texts and the payload bytes they stand for ("bytes") or "error" (the MError
    display text).
    "fix_key": "key" (hex) and "fixed" (hex) or "error" (display text).

tamper.json
    "cases": for a set of base payloads: "name", "key", "payload", "plain" (what the untouched
    payload decrypts to), and "rows": {"op": "flip", "at": offset, "xor": mask} or
    {"op": "cut", "len": bytes kept}, each with "ok" (hex of the plaintext it still gives) or
    "kind" and "display" of the error. Every byte is flipped once and every shorter prefix is
    tried once.

old_server/  (what the old test server serves, and what the migration must make of it)
    login.json: "username", "password", "user_id" (the "/auth" reply), "v1_auth" and "v0_auth"
        (the auth texts; the keychain opens with the version-1 key, so the server accepts
        "v1_auth"), "v1_key" and "v0_key" (hex).
    sync_full.json: the whole "/sync/full" reply {"records": [{"type", "data"}, ...]}: keychain
        entries, boards reached through the keychain and through key references in both orders,
        notes of every payload version, notes with attachments, records of another user, a
        record without "user_id", a record with "data" null, a record of an unknown type, and
        damaged items (bad HMAC, short payload, unknown key, a keychain entry that does not
        open, a body that is not JSON, file metadata that does not open, an attachment that does
        not open).
    files/<note id>: the attachment bytes as downloaded (still encrypted), for every note with
        a file.
    plain/<note id>: the attachments' plaintexts.
    expected.json: "user_id"; "file_note_ids" (the notes downloaded, in reply order);
        "profile_items" (the number of the "profile-items" event); "boards" and "notes": the
        migrated objects in reply order (record merged with its decrypted body; for notes with
        a file, the metadata merged into "file" and "file"."filedata"."data" the attachment's
        plaintext in base64); "errors": the "error" events in the order they are sent, each with
        "type", "subtype" (decrypt errors), "item_id" or "note_id", and "msg" (the exact text)
        or "msg_prefix" (where the rest is the JSON reader's own text).

With --large, only OUT_DIR/large/ is written: the profile of a user (the same login) whose
attachments are large: "note-big" holds BYTES bytes (layout A with HMAC, version 4; written piece
by piece, so that its size costs no memory here), and beside it
files of a few hundred KiB, not whole cipher blocks, in versions 0, 1, 5, 2000 and the text form,
and two whose last byte is flipped (version 2: the MAC fails; version 5: the tag fails).
    sync_full.json, files/<note id>: as in old_server/.
    expected.json: as in old_server/, except that "file"."filedata" of a note holds
        {"sha256": hex of SHA-256 of the plaintext, "size": its length} in place of "data".
"""

import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


# ---------------------------------------------------------------------------------------------
# Primitives


def det(label, n=32):
    """n deterministic bytes named by label."""
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(("%s/%d" % (label, i)).encode()).digest()
        i += 1
    return out[:n]


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def pad_x923(data):
    r = 16 - len(data) % 16
    return data + b"\0" * (r - 1) + bytes([r])


def pad_pkcs7(data):
    r = 16 - len(data) % 16
    return data + bytes([r]) * r


def cbc_raw_encrypt(key, iv, blocks):
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(blocks) + enc.finalize()


def cbc_raw_decrypt(key, iv, ct):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return dec.update(ct) + dec.finalize()


def cbc_encrypt(key, iv, data, pad=pad_x923):
    return cbc_raw_encrypt(key, iv, pad(data))


def gcm_encrypt(key, iv, data, aad):
    enc = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor()
    enc.authenticate_additional_data(aad)
    ct = enc.update(data) + enc.finalize()
    return ct + enc.tag


class GcmFail(Exception):
    pass


def gcm_decrypt(key, iv, sealed, aad):
    from cryptography.exceptions import InvalidTag

    ct, tag = sealed[:-16], sealed[-16:]
    dec = Cipher(algorithms.AES(key), modes.GCM(iv, tag)).decryptor()
    dec.authenticate_additional_data(aad)
    try:
        return dec.update(ct) + dec.finalize()
    except InvalidTag:
        raise GcmFail()


def b64(data):
    return base64.b64encode(data).decode()


# ---------------------------------------------------------------------------------------------
# Payload writers


def desc_vec(desc):
    """The first four description bytes (what a reader keeps)."""
    return bytes(desc[:4])


def payload_kdf_keys(key):
    d = hashlib.pbkdf2_hmac("sha256", key, b"", 2, 64)
    return d[:32], d[32:]


def layout_a(version, key, iv, plain, desc=(0, 0, 0, 0), mac=None, pad=pad_x923, raw=False):
    """Versions 0 to 4. `plain` is what goes into the cipher (utf8 byte included)."""
    desc = bytes(desc)
    if version == 0:
        ct = cbc_raw_encrypt(key, iv, plain) if raw else cbc_encrypt(key, iv, plain, pad)
        mac = det("v0-mac-filler") if mac is None else mac
    else:
        ck, mk = payload_kdf_keys(key)
        ct = cbc_encrypt(ck, iv, plain, pad)
        vec = desc_vec(desc)
        auth = str(version + len(vec))[0].encode() + vec + iv + ct
        if mac is None:
            mac = hmac.new(mk, auth, hashlib.sha256).digest()
    return version.to_bytes(2, "big") + mac + bytes([len(desc)]) + desc + iv + ct


def layout_b(version, key, iv, plain, desc=(0, 1)):
    """Versions 5 to 2000; the additional data is the header as stored."""
    desc = bytes(desc)
    header = version.to_bytes(2, "big") + bytes([len(desc)]) + desc + iv
    return header + gcm_encrypt(key, iv, plain, header)


def text_form(key, iv, data, upper=False):
    h = iv.hex().upper() if upper else iv.hex()
    return (b64(cbc_encrypt(key, iv, data)) + ":i" + h).encode()


def encrypt_v5(key, iv, utf8_byte, data):
    return layout_b(5, fix_key(key), iv, bytes([utf8_byte]) + data)


# ---------------------------------------------------------------------------------------------
# A reader that follows the format description, for the expected outcome of damaged payloads.


class Fail(Exception):
    def __init__(self, kind, display):
        super().__init__(display)
        self.kind = kind
        self.display = display


def msg(text):
    return Fail("Msg", "crypto: error: " + text)


def boxed(text):
    return Fail("Boxed", "crypto: error: " + text)


def fix_key(key):
    if len(key) == 32:
        return key
    try:
        text = key.decode("utf-8")
    except UnicodeDecodeError:
        raise boxed("invalid utf-8")
    out = bytes(ord(c) & 0xFF for c in text)
    if len(out) != 32:
        raise msg("bad key length")
    return out


B64 = {c: i for i, c in enumerate("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")}
B64["-"] = 62
B64["_"] = 63


def lenient_b64(text):
    """The stored data's base64: both alphabets, line breaks skipped, optional padding."""
    raw = text.encode("utf-8")
    bits = []
    ended = False
    for pos, ch in enumerate(raw):
        c = chr(ch)
        if c in "\r\n":
            continue
        if ended:
            if c != "=":
                raise msg("base64: invalid character at offset %d" % pos)
            continue
        if c == "=":
            ended = True
            continue
        if c not in B64:
            raise msg("base64: invalid character at offset %d" % pos)
        bits.append(B64[c])
    if len(bits) % 4 == 1:
        raise msg("base64: invalid length")
    out = bytearray()
    for i in range(0, len(bits), 4):
        group = bits[i:i + 4]
        n = 0
        for v in group:
            n = (n << 6) | v
        n <<= 6 * (4 - len(group))
        chunk = n.to_bytes(3, "big")
        out += chunk[: len(group) - 1]
    return bytes(out)


def from_hex(text_bytes):
    if len(text_bytes) % 2:
        raise boxed("invalid length")
    for ch in text_bytes:
        if chr(ch) not in "0123456789abcdefABCDEF":
            raise boxed("invalid character")
    return bytes.fromhex(text_bytes.decode())


def cbc_decrypt_model(key, iv, ct):
    if len(ct) % 16:
        raise Fail("Cipher", "crypto: aes-cbc: invalid length")
    if not ct:
        return b""
    pt = cbc_raw_decrypt(key, iv, ct)
    n = pt[-1]
    if n > 16:
        raise Fail("Cipher", "crypto: aes-cbc: invalid padding")
    return pt[: len(pt) - n]


def too_short():
    return msg("payload too short")


def decrypt_model(key, p):
    key = fix_key(key)
    if len(p) < 2:
        raise too_short()
    version = int.from_bytes(p[:2], "big")
    if version >= 2001:
        if len(p) < 34:
            raise too_short()
        try:
            body = p[:-34].decode("utf-8")
            p[-32:].decode("utf-8")
        except UnicodeDecodeError:
            raise boxed("invalid utf-8")
        ct = lenient_b64(body)
        iv = from_hex(p[-32:])
        return cbc_decrypt_model(key, iv, ct)
    if version <= 4:
        if len(p) < 35:
            raise too_short()
        mac = p[2:34]
        n = p[34]
        off = 35
    else:
        if len(p) < 3:
            raise too_short()
        mac = b""
        n = p[2]
        off = 3
    if n < 2:
        raise msg("PayloadDescription::from - bad desc length (< 2)")
    if off + n > len(p):
        raise too_short()
    desc = p[off:off + n]
    off += n
    if off + 16 > len(p):
        raise too_short()
    iv = p[off:off + 16]
    ct = p[off + 16:]
    vec = desc_vec(desc)
    if version == 0:
        pt = cbc_decrypt_model(key, iv, ct)
    elif version <= 4:
        if len(vec) < 4:
            raise msg("derive_keys: no kdf present in desc")
        ck, mk = payload_kdf_keys(key)
        auth = str(version + len(vec))[0].encode() + vec + iv + ct
        if not hmac.compare_digest(hmac.new(mk, auth, hashlib.sha256).digest(), mac):
            raise Fail("Authentication", "crypto: authentication error: HMAC authentication failed")
        pt = cbc_decrypt_model(ck, iv, ct)
    else:
        if len(ct) < 16:
            raise too_short()
        header = version.to_bytes(2, "big") + bytes([len(vec)]) + vec + iv
        try:
            pt = gcm_decrypt(key, iv, ct, header)
        except GcmFail:
            raise Fail("Authentication",
                       "crypto: authentication error: Authentication error (bad key/corrupt data)")
    if version in (4, 5):
        if not pt:
            raise msg("plaintext too short")
        pt = pt[1:]
    return pt


def outcome(key, p):
    try:
        return {"ok": decrypt_model(key, p).hex()}
    except Fail as f:
        return {"kind": f.kind, "display": f.display}


def detect(stored):
    """The payload bytes of a stored text (raises Fail with the MError display)."""
    if ":i" in stored:
        return stored.encode("utf-8")
    try:
        return lenient_b64(stored)
    except Fail as f:
        raise Fail("Crypto", "crypto error: " + f.display)


def stored_form(p):
    return p.decode() if int.from_bytes(p[:2], "big") >= 2001 else b64(p)


# ---------------------------------------------------------------------------------------------
# Key and auth derivation


V0_SALT = b":b_dash_with_dil"
V0_FILLER = b"d07e3ab5196f2c48"


def key_v0(user, pw):
    return hashlib.pbkdf2_hmac("sha1", pw, user + V0_SALT, 400, 32)


def key_v1(user, pw, iterations=100000):
    return hashlib.pbkdf2_hmac("sha256", pw, sha256_hex(user).encode(), iterations, 32)


def utf8_byte_of(pw):
    pair = sha256_hex(pw)[18:20]
    return pair, int(int(pair, 16) / 256 * 128)


def auth_v1(user, pw):
    key = key_v1(user, pw)
    iv = sha256_hex(pw + user)[:16].encode()
    plain = (sha256_hex(pw) + ":" + sha256_hex(user)).encode()
    _, u = utf8_byte_of(pw)
    return key, b64(encrypt_v5(key, iv, u, plain))


def iv_v0(user):
    return (user + V0_FILLER)[:16]


def auth_v0(user, pw):
    key = key_v0(user, pw)
    plain = sha256_hex(pw).encode() + b":" + user
    return key, text_form(key, iv_v0(user), plain).decode()


def derivations():
    pairs = [
        ("alice", "correct horse battery staple"),
        ("Alice", "correct horse battery staple"),
        ("alice", ""),
        ("", "password"),
        ("bob", "s3cret"),
        ("bobby", "s3cret"),
        ("zo\u00eb.\u00f1and\u00fa@\u65e5\u672c.example", "p\u00e4ssw\u00f6rd \u2713"),
        ("sixteen-bytes-16", "same iv"),
        ("sixteen-bytes-16wxyz", "same iv"),
        ("abcdefghijklmno\u00e9", "cut in a character"),
    ]
    cases = []
    for user, pw in pairs:
        u, p = user.encode(), pw.encode()
        cases.append({
            "username": user,
            "password": pw,
            "v0_key": key_v0(u, p).hex(),
            "v1_key": key_v1(u, p).hex(),
            "v1_key_iter1": key_v1(u, p, 1).hex(),
            "v0_iv": iv_v0(u).hex(),
            "v0_auth": auth_v0(u, p)[1],
            "v1_auth": auth_v1(u, p)[1],
        })
    byte_cases = []
    for want in ("ff", "80", "81", "01"):
        i = 0
        while utf8_byte_of(("pw-%d" % i).encode())[0] != want:
            i += 1
        pw = "pw-%d" % i
        pair, u8 = utf8_byte_of(pw.encode())
        byte_cases.append({"username": "carol", "password": pw, "pair": pair, "utf8_byte": u8,
                           "v1_auth": auth_v1(b"carol", pw.encode())[1]})
    return {"cases": cases, "utf8_byte": byte_cases}


# ---------------------------------------------------------------------------------------------
# Payload tables

KEY_A = det("payload-key-a")
KEY_B = det("payload-key-b")
# A key stored as text: 32 characters from U+00A0 (64 bytes of UTF-8), standing for bytes a0..bf.
KEY_TEXT = "".join(chr(0xA0 + i) for i in range(32)).encode()
# 31 ASCII characters and one above U+00FF, which keeps only its low byte.
KEY_TEXT_WIDE = ("k" * 31 + "\u0142").encode()


def plus_slash_data():
    """Data whose CBC ciphertext's base64 holds both '+' and '/'."""
    iv = det("iv-urlsafe", 16)
    i = 0
    while True:
        data = ('{"n":%d}' % i).encode()
        text = b64(cbc_encrypt(KEY_A, iv, data))
        if "+" in text and "/" in text:
            return iv, data, text
        i += 1


def payload_tables():
    ok = []
    errors = []

    def add(name, key, p, plain, writer=None):
        got = decrypt_model(key, p)
        assert got == plain, name
        row = {"name": name, "version": int.from_bytes(p[:2], "big"), "key": key.hex(),
               "payload": p.hex(), "stored": stored_form(p), "decrypted": plain.hex()}
        if writer:
            row["writer"] = writer
        ok.append(row)

    def add_error(name, key, p, kind, display):
        got = outcome(key, p)
        assert got.get("kind") == kind and got.get("display") == display, (name, got)
        errors.append({"name": name, "key": key.hex(), "payload": p.hex(), "kind": kind,
                       "display": display})

    note = '{"title":"Groceries","text":"milk, eggs \u2014 caf\u00e9"}'.encode()
    iv = det("iv-1", 16)

    add("v0_desc2", KEY_A, layout_a(0, KEY_A, iv, note, desc=(0, 0)), note)
    add("v0_desc4_pkcs7", KEY_A, layout_a(0, KEY_A, iv, b"thirteen byte", desc=(0, 0, 0, 0),
                                          pad=pad_pkcs7), b"thirteen byte")
    last_zero = b"A" * 31 + b"\0"
    add("v0_last_byte_zero", KEY_A, layout_a(0, KEY_A, iv, last_zero, raw=True), last_zero)
    add("v0_empty", KEY_A, layout_a(0, KEY_A, iv, b""), b"")
    for v in (1, 2, 3):
        add("v%d" % v, KEY_A, layout_a(v, KEY_A, det("iv-v%d" % v, 16), note), note)
    add("v3_desc_values", KEY_A, layout_a(3, KEY_A, iv, note, desc=(0, 0, 7, 9)), note)
    add("v1_desc5", KEY_A, layout_a(1, KEY_A, iv, note, desc=(0, 0, 0, 0, 0xEE)), note)
    add("v4", KEY_A, layout_a(4, KEY_A, iv, b"\x41" + note), note)
    add("v1_key_text", KEY_TEXT, layout_a(1, fix_key(KEY_TEXT), iv, note), note)
    big = bytes(det("big-plain", 5000))
    add("v1_big", KEY_A, layout_a(1, KEY_A, iv, big), big)
    add("v0_big", KEY_A, layout_a(0, KEY_A, iv, big), big)

    iv5 = det("iv-v5", 16)
    add("v5_encrypt", KEY_A, encrypt_v5(KEY_A, iv5, 0x2A, note), note,
        {"fn": "encrypt", "iv": iv5.hex(), "utf8_byte": 0x2A, "data": note.hex()})
    add("v5_encrypt_empty", KEY_A, encrypt_v5(KEY_A, iv5, 0, b""), b"",
        {"fn": "encrypt", "iv": iv5.hex(), "utf8_byte": 0, "data": ""})
    add("v5_encrypt_key_text", KEY_TEXT, encrypt_v5(KEY_TEXT, iv5, 0x7F, note), note,
        {"fn": "encrypt", "iv": iv5.hex(), "utf8_byte": 0x7F, "data": note.hex()})
    add("v5_encrypt_key_text_wide", KEY_TEXT_WIDE, encrypt_v5(KEY_TEXT_WIDE, iv5, 1, note), note,
        {"fn": "encrypt", "iv": iv5.hex(), "utf8_byte": 1, "data": note.hex()})
    add("v5_encrypt_big", KEY_A, encrypt_v5(KEY_A, iv5, 5, big), big,
        {"fn": "encrypt", "iv": iv5.hex(), "utf8_byte": 5, "data": big.hex()})
    add("v6_whole_plaintext", KEY_A, layout_b(6, KEY_A, iv5, b"\x2a" + note), b"\x2a" + note)
    add("v2000_desc3", KEY_A, layout_b(2000, KEY_A, iv5, note, desc=(0, 1, 0)), note)

    ivt = det("iv-text", 16)
    add("text_encrypt_v0", KEY_A, text_form(KEY_A, ivt, note), note,
        {"fn": "encrypt_v0", "iv": ivt.hex(), "data": note.hex()})
    add("text_encrypt_v0_empty", KEY_A, text_form(KEY_A, ivt, b""), b"",
        {"fn": "encrypt_v0", "iv": ivt.hex(), "data": ""})
    for n in (1, 15, 16, 17, 31, 32):
        data = bytes(range(0x41, 0x41 + n))
        add("text_encrypt_v0_len%d" % n, KEY_A, text_form(KEY_A, ivt, data), data,
            {"fn": "encrypt_v0", "iv": ivt.hex(), "data": data.hex()})
    add("text_upper_hex", KEY_A, text_form(KEY_A, ivt, note, upper=True), note)
    add("text_empty_base64", KEY_A, (":i" + ivt.hex()).encode(), b"")
    ivu, data_u, text_u = plus_slash_data()
    lenient = text_u.replace("+", "-").replace("/", "_")
    lenient = lenient[:8] + "\r\n" + lenient[8:]
    add("text_url_safe_line_break", KEY_A, (lenient + ":i" + ivu.hex()).encode(), data_u)
    add("text_key_text", KEY_TEXT, text_form(fix_key(KEY_TEXT), ivt, note), note)

    gcm_fail = "crypto: authentication error: Authentication error (bad key/corrupt data)"
    hmac_fail = "crypto: authentication error: HMAC authentication failed"
    add_error("v5_desc5", KEY_A, layout_b(5, KEY_A, iv5, b"\x01" + note, desc=(0, 1, 0, 0, 0)),
              "Authentication", gcm_fail)
    add_error("v6_desc5", KEY_A, layout_b(6, KEY_A, iv5, note, desc=(0, 1, 0, 0, 0)),
              "Authentication", gcm_fail)
    add_error("v1_desc3_no_kdf", KEY_A, layout_a(1, KEY_A, iv, note, desc=(0, 0, 0)), "Msg",
              "crypto: error: derive_keys: no kdf present in desc")
    add_error("v1_desc2_no_kdf", KEY_A, layout_a(1, KEY_A, iv, note, desc=(0, 0)), "Msg",
              "crypto: error: derive_keys: no kdf present in desc")
    add_error("v1_desc1", KEY_A, layout_a(1, KEY_A, iv, note, desc=(0,)), "Msg",
              "crypto: error: PayloadDescription::from - bad desc length (< 2)")
    add_error("v5_desc0", KEY_A, layout_b(5, KEY_A, iv5, b"\x01" + note, desc=()), "Msg",
              "crypto: error: PayloadDescription::from - bad desc length (< 2)")
    add_error("v1_wrong_key", KEY_B, layout_a(1, KEY_A, iv, note), "Authentication", hmac_fail)
    add_error("v4_wrong_key", KEY_B, layout_a(4, KEY_A, iv, b"x" + note), "Authentication",
              hmac_fail)
    add_error("v5_wrong_key", KEY_B, encrypt_v5(KEY_A, iv5, 3, note), "Authentication", gcm_fail)
    add_error("v2000_wrong_key", KEY_B, layout_b(2000, KEY_A, iv5, note), "Authentication",
              gcm_fail)
    add_error("v0_pad_17", KEY_A, layout_a(0, KEY_A, iv, b"B" * 15 + b"\x11", raw=True), "Cipher",
              "crypto: aes-cbc: invalid padding")
    add_error("v0_pad_255", KEY_A, layout_a(0, KEY_A, iv, b"B" * 31 + b"\xff", raw=True), "Cipher",
              "crypto: aes-cbc: invalid padding")
    add_error("v0_partial_block", KEY_A, layout_a(0, KEY_A, iv, note)[:-1], "Cipher",
              "crypto: aes-cbc: invalid length")
    add_error("v4_empty_plaintext", KEY_A, layout_a(4, KEY_A, iv, b""), "Msg",
              "crypto: error: plaintext too short")
    add_error("v5_empty_plaintext", KEY_A, layout_b(5, KEY_A, iv5, b""), "Msg",
              "crypto: error: plaintext too short")
    text_ok = text_form(KEY_A, ivt, note)
    add_error("text_bad_hex", KEY_A, text_ok[:-1] + b"g", "Boxed",
              "crypto: error: invalid character")
    add_error("text_iv_not_utf8", KEY_A, text_ok[:-1] + b"\xff", "Boxed",
              "crypto: error: invalid utf-8")
    add_error("text_body_not_utf8", KEY_A, text_ok[:4] + b"\xc3" + text_ok[5:], "Boxed",
              "crypto: error: invalid utf-8")
    add_error("text_bad_base64", KEY_A, text_ok[:5] + b"*" + text_ok[6:], "Msg",
              "crypto: error: base64: invalid character at offset 5")
    add_error("text_blank_in_base64", KEY_A, text_ok[:5] + b" " + text_ok[6:], "Msg",
              "crypto: error: base64: invalid character at offset 5")
    add_error("text_one_char_group", KEY_A, b"QUJD" + b"R" + b":i" + ivt.hex().encode(), "Msg",
              "crypto: error: base64: invalid length")
    add_error("key_31_not_utf8", b"\xff" * 31, layout_a(0, KEY_A, iv, note), "Boxed",
              "crypto: error: invalid utf-8")
    add_error("key_text_not_32_chars", "short key".encode(), layout_a(0, KEY_A, iv, note), "Msg",
              "crypto: error: bad key length")
    for n in (0, 1):
        add_error("length_%d" % n, KEY_A, b"\x00\x05"[:n], "Msg", "crypto: error: payload too short")

    base64_rows = []
    for text in ["QQ==", "QQ", "Q\nQ", "Q\r\nQ==\r\n", "QUJD", "QUI=", "-_-_", "+/+/", "-/+_", "",
                 "====", "Q", "Q Q", "QQ=Q", "QQ==Q", "QQ*=", "QUJDR", "\u00e9QQ="]:
        try:
            base64_rows.append({"text": text, "bytes": lenient_b64(text).hex()})
        except Fail as f:
            base64_rows.append({"text": text, "error": f.display})

    detect_rows = []
    for stored in [b64(layout_a(1, KEY_A, iv, note)), text_ok.decode(), "ab:icd", "ab:cd",
                   "QQ==", "not base64!", "Q"]:
        try:
            detect_rows.append({"stored": stored, "bytes": detect(stored).hex()})
        except Fail as f:
            detect_rows.append({"stored": stored, "error": f.display})

    fix_rows = []
    for key in [KEY_A, KEY_TEXT, KEY_TEXT_WIDE, bytes(range(0x80, 0xA0)),
                ("\u00e9" * 16).encode(), b"\xff" * 31, b"abc", b""]:
        try:
            fix_rows.append({"key": key.hex(), "fixed": fix_key(key).hex()})
        except Fail as f:
            fix_rows.append({"key": key.hex(), "error": f.display})

    return {"ok": ok, "errors": errors, "base64": base64_rows, "detect": detect_rows,
            "fix_key": fix_rows}


def tamper_tables(tables):
    names = ["v0_desc2", "v1", "v3_desc_values", "v1_desc5", "v4", "v5_encrypt", "v6_whole_plaintext",
             "v2000_desc3", "text_encrypt_v0", "text_upper_hex", "v5_encrypt_key_text"]
    by_name = {row["name"]: row for row in tables["ok"]}
    cases = []
    for name in names:
        row = by_name[name]
        key = bytes.fromhex(row["key"])
        p = bytes.fromhex(row["payload"])
        rows = []
        for at in range(len(p)):
            for mask in (0x01, 0x80) if at < 4 else (0x01,):
                q = bytearray(p)
                q[at] ^= mask
                rows.append(dict({"op": "flip", "at": at, "xor": mask}, **outcome(key, bytes(q))))
        for n in range(len(p)):
            rows.append(dict({"op": "cut", "len": n}, **outcome(key, p[:n])))
        cases.append({"name": name, "key": row["key"], "payload": row["payload"],
                      "plain": row["decrypted"], "rows": rows})
    return {"cases": cases}


# ---------------------------------------------------------------------------------------------
# The old server's "/sync/full" reply and the migration it must give


USERNAME = "migrant@example.com"
PASSWORD = "old p\u00e4ssword \u2713"
USER_ID = "u-old-7f3a"
OTHER_USER = "u-someone-else"


def deep_merge(target, source):
    for k in sorted(source):
        v = source[k]
        if isinstance(v, dict):
            t = target.get(k)
            if t is None:
                t = {}
            target[k] = deep_merge(dict(t), v)
        else:
            target[k] = json.loads(json.dumps(v))
    return target


class Store:
    """Builds the records and the expected result side by side."""

    def __init__(self, user_key):
        self.user_key = user_key
        self.records = []
        self.files = {}
        self.plain_files = {}
        self.counter = 0

    def iv(self):
        self.counter += 1
        return det("sync-iv-%d" % self.counter, 16)

    def seal_raw(self, key, plain, version):
        """An encrypted payload of `plain` in the given version: its bytes (the text form's too)."""
        iv = self.iv()
        if version == "text":
            return text_form(fix_key(key), iv, plain)
        k = fix_key(key)
        if version in (4, 5):
            plain = bytes([self.counter & 0x7F]) + plain
        if version <= 4:
            return layout_a(version, k, iv, plain, desc=(0, 0) if version == 0 else (0, 0, 0, 0))
        return layout_b(version, k, iv, plain)

    def seal(self, key, plain, version):
        """An encrypted payload of `plain` in the given version, as stored (text)."""
        p = self.seal_raw(key, plain, version)
        return p.decode() if version == "text" else b64(p)

    def add(self, rtype, data):
        self.records.append({"type": rtype, "data": data})


def sync_full():
    user_key = key_v1(USERNAME.encode(), PASSWORD.encode())
    s = Store(user_key)
    wrong = det("not-this-key")

    keys = {name: det("item-key-" + name) for name in
            ["board-1", "board-2", "board-3", "board-5", "board-6", "board-7", "board-8", "board-9",
             "board-bad-hmac", "board-10", "board-notjson", "note-1", "note-f1"]}
    # A key kept as text of 32 characters above U+007F (64 bytes of UTF-8).
    keys["board-4"] = "".join(chr(0xC0 + i) for i in range(32)).encode()

    def kc(entry_id, item_id, key, version=5, item_id_inside=False, seal_key=None):
        body = {"k": b64(key)}
        data = {"id": entry_id, "user_id": USER_ID}
        if item_id_inside:
            body["item_id"] = item_id
        else:
            data["item_id"] = item_id
        data["body"] = s.seal(seal_key or user_key, json.dumps(body).encode(), version)
        s.add("keychain", data)

    def ref(to, key_of_item, version=5, via=None):
        return {"b": to, "k": s.seal(via if via is not None else keys[to], key_of_item, version)}

    def item(rtype, item_id, body, key, version, refs=None, extra=None):
        data = {"id": item_id, "user_id": USER_ID}
        if refs is not None:
            data["keys"] = refs
        if extra:
            data.update(extra)
        data["body"] = s.seal(key, json.dumps(body).encode(), version) if isinstance(body, dict) \
            else body
        s.add(rtype, data)
        return data

    kc("kc-1", "board-1", keys["board-1"])
    kc("kc-4", "board-4", keys["board-4"], version=1, item_id_inside=True)
    kc("kc-8", "board-8", keys["board-8"], version="text")
    kc("kc-9", "board-9", keys["board-9"], version=0)
    kc("kc-bh", "board-bad-hmac", keys["board-bad-hmac"], version=2)
    kc("kc-nj", "board-notjson", keys["board-notjson"])
    kc("kc-n1", "note-1", keys["note-1"], version=6)
    kc("kc-f1", "note-f1", keys["note-f1"], version=3)
    kc("kc-bad", "board-10", keys["board-10"], seal_key=wrong)
    s.add("keychain", {"user_id": USER_ID, "item_id": "board-10",
                       "body": s.seal(wrong, b'{"k":"AAAA"}', 1)})

    def board(item_id, title, version, refs=None):
        return item("board", item_id, {"title": title, "color": "#%06x" % (len(title) * 99991)},
                    keys[item_id], version, refs)

    # board-2's key is in board-1, which comes later: found by the first pass.
    board("board-2", "Before its key holder", 1, [ref("board-1", keys["board-2"])])
    board("board-1", "Keychain board \u2764", 5)
    board("board-3", "After its key holder", 2, [ref("board-1", keys["board-3"], version="text")])
    board("board-4", "Text key", 3)
    # The first reference does not open; the second one does.
    board("board-5", "Second reference", 4,
          [ref("board-1", keys["board-5"], via=wrong), ref("board-4", keys["board-5"], version=1)])
    # A chain in the unfavourable order: board-6 -> board-7 -> board-8 (keychain).
    board("board-6", "Chain head", 5, [ref("board-7", keys["board-6"])])
    board("board-7", "Chain middle", 6, [ref("board-8", keys["board-7"], version=0)])
    board("board-8", "Chain tail", 2000)
    board("board-9", "Version 0", 0)
    bad = bytearray(base64.b64decode(s.seal(keys["board-bad-hmac"], b'{"title":"x"}', 1)))
    bad[10] ^= 0x01
    item("board", "board-bad-hmac", b64(bytes(bad)), None, None)
    board("board-10", "Key in a broken keychain entry", 5)
    item("board", "board-unknown", {"title": "nobody has my key"}, det("lost"), 5)
    s.add("board", {"user_id": USER_ID, "body": s.seal(keys["board-1"], b'{"title":"no id"}', 5)})
    item("board", "board-notjson", s.seal(keys["board-notjson"], b"not json {", 5), None, None)
    item("board", "board-other-user", {"title": "x"}, keys["board-1"], 5)
    s.records[-1]["data"]["user_id"] = OTHER_USER

    note_versions = [("note-2", 0, "board-1"), ("note-3", 1, "board-2"), ("note-4", 2, "board-7"),
                     ("note-5", 3, "board-4"), ("note-6", 4, "board-3"), ("note-7", 6, "board-5"),
                     ("note-8", 2000, "board-8"), ("note-9", "text", "board-9")]
    item("note", "note-1", {"title": "Keychain note", "body": "k\u00e9y"}, keys["note-1"], 5,
         extra={"board_id": "board-1"})
    for note_id, version, board_id in note_versions:
        nkey = det("item-key-" + note_id)
        keys[note_id] = nkey
        item("note", note_id, {"title": "Note %s" % version, "text": "v%s \u00fcber" % version},
             nkey, version, [ref(board_id, nkey, version=5 if version != 0 else "text")],
             {"board_id": board_id})

    def file_note(note_id, version, meta_version, file_version, board_id, size, meta_key=None,
                  damage=None):
        nkey = keys.get(note_id) or det("item-key-" + note_id)
        keys[note_id] = nkey
        content = det("attachment-" + note_id, size)
        meta = {"name": note_id + ".bin", "type": "application/octet-stream", "size": size}
        file_obj = {"id": "file-of-" + note_id,
                    "body": s.seal(meta_key or nkey, json.dumps(meta).encode(), meta_version)}
        refs = [] if board_id is None else [ref(board_id, nkey)]
        item("note", note_id, {"title": "With a file", "tags": ["a", "b"]}, nkey, version, refs,
             {"file": file_obj})
        stored = s.seal(nkey, content, file_version)
        raw = stored.encode() if file_version == "text" else base64.b64decode(stored)
        if damage == "cut":
            raw = raw[:20]
        s.files[note_id] = raw
        s.plain_files[note_id] = content

    file_note("note-f1", 5, 1, 5, None, 300)
    file_note("note-f2", 1, 5, 1, "board-1", 5000)
    file_note("note-f3", 2000, 2, 0, "board-8", 17)
    file_note("note-f4", 3, 5, "text", "board-4", 64, meta_key=wrong)
    file_note("note-f5", 5, 5, 5, "board-1", 100, damage="cut")

    short = base64.b64decode(s.seal(keys["board-1"], b'{"title":"short"}', 5))[:10]
    item("note", "note-short", b64(short), None, None, [ref("board-1", det("x"))])
    bad = bytearray(base64.b64decode(s.seal(det("item-key-note-badhmac"), b'{"t":1}', 2)))
    bad[-1] ^= 0x01
    item("note", "note-badhmac", b64(bytes(bad)), None, None,
         [ref("board-1", det("item-key-note-badhmac"))])
    item("note", "note-nokey", {"title": "no key"}, det("y"), 5,
         [ref("board-nope", det("y"), via=det("z"))])
    s.add("note", None)
    s.add("note", {"id": "note-no-user", "body": "AAAA"})
    s.add("task", {"id": "task-1", "user_id": USER_ID, "body": "AAAA"})
    item("note", "note-other-user", {"title": "x"}, keys["note-1"], 5)
    s.records[-1]["data"]["user_id"] = OTHER_USER
    return s, keys


def write_large_v4(path, s, key, size, label):
    """Writes the version-4 payload of `size` bytes drawn from `label` to `path` piece by piece,
    as Store.seal_raw would write it whole; the plaintext's SHA-256 and length."""
    iv = s.iv()
    lead = bytes([s.counter & 0x7F])
    ck, mk = payload_kdf_keys(fix_key(key))
    desc = bytes((0, 0, 0, 0))
    filler = Cipher(algorithms.AES(det(label)), modes.CTR(bytes(16))).encryptor()
    cbc = Cipher(algorithms.AES(ck), modes.CBC(iv)).encryptor()
    mac = hmac.new(mk, str(4 + len(desc))[0].encode() + desc + iv, hashlib.sha256)
    digest = hashlib.sha256()
    piece = 1 << 20
    with open(path, "wb") as f:
        # The MAC comes first in the payload: a placeholder until it is known.
        f.write((4).to_bytes(2, "big") + bytes(32) + bytes([len(desc)]) + desc + iv)
        pending = lead
        left = size
        while left > 0:
            n = min(piece, left)
            chunk = filler.update(bytes(n))
            digest.update(chunk)
            pending += chunk
            left -= n
            whole = len(pending) // 16 * 16
            ct = cbc.update(pending[:whole])
            pending = pending[whole:]
            mac.update(ct)
            f.write(ct)
        ct = cbc.update(pad_x923(pending)) + cbc.finalize()
        mac.update(ct)
        f.write(ct)
        f.seek(2)
        f.write(mac.digest())
    return {"sha256": digest.hexdigest(), "size": size}


def large_profile(big, files_dir):
    """The records of the --large profile; its files go into files_dir."""
    user_key = key_v1(USERNAME.encode(), PASSWORD.encode())
    s = Store(user_key)
    s.known = {}
    board_key = det("large-board-key")
    s.add("keychain", {"id": "kc-large", "user_id": USER_ID, "item_id": "large-board",
                       "body": s.seal(user_key, json.dumps({"k": b64(board_key)}).encode(), 5)})
    s.add("board", {"id": "large-board", "user_id": USER_ID,
                    "body": s.seal(board_key, json.dumps({"title": "Large files"}).encode(), 5)})
    medium = 3 * 65536 + 1234
    for note_id, version, size, damaged in [
            ("note-big", 4, big, False), ("note-m0", 0, medium, False),
            ("note-m1", 1, medium, False), ("note-m5", 5, medium, False),
            ("note-m2000", 2000, medium, False), ("note-mtext", "text", medium, False),
            ("note-bad-mac", 2, medium, True), ("note-bad-tag", 5, medium, True)]:
        nkey = det("large-key-" + note_id)
        meta = {"name": note_id + ".bin", "type": "application/octet-stream", "size": size}
        s.add("note", {"id": note_id, "user_id": USER_ID, "board_id": "large-board",
                       "keys": [{"b": "large-board", "k": s.seal(board_key, nkey, 5)}],
                       "file": {"id": "file-of-" + note_id,
                                "body": s.seal(nkey, json.dumps(meta).encode(), 5)},
                       "body": s.seal(nkey, json.dumps({"title": "Large " + note_id}).encode(), 5)})
        path = os.path.join(files_dir, note_id)
        if note_id == "note-big":
            s.known[note_id] = write_large_v4(path, s, nkey, size, "large-attachment-" + note_id)
            continue
        content = hashlib.shake_256(("large-attachment-" + note_id).encode()).digest(size)
        raw = s.seal_raw(nkey, content, version)
        if damaged:
            raw = raw[:-1] + bytes([raw[-1] ^ 0x01])
        with open(path, "wb") as f:
            f.write(raw)
        s.files[note_id] = raw
        s.plain_files[note_id] = content
    return s


def content_data(content):
    return {"data": b64(content)}


def content_digest(content):
    return {"sha256": sha256_hex(content), "size": len(content)}


def expected_migration(s, content_form=content_data):
    """Runs the migration's decryption over the records as the format says it goes."""
    errors = []
    keychain, boards, notes, file_ids = [], [], [], []
    for r in s.records:
        data = r.get("data")
        if data is None:
            continue
        if not isinstance(data.get("user_id"), str):
            errors.append({"type": "missing_data", "msg": "missing user_id field for " + r["type"]})
            continue
        if data["user_id"] != USER_ID:
            continue
        if r["type"] == "keychain":
            keychain.append(data)
        elif r["type"] == "board":
            boards.append(data)
        elif r["type"] == "note":
            if "file" in data:
                file_ids.append(data["id"])
            notes.append(data)
    profile_items = len(boards) + len(notes) + len(file_ids)

    def decrypt_val(key, it):
        try:
            plain = decrypt_model(key, detect(it["body"]))
        except Fail as f:
            if f.kind == "Crypto":
                return None, {"msg": f.display}
            return None, {"msg": "crypto error: " + f.display}
        try:
            return json.loads(plain.decode("utf-8")), None
        except (UnicodeDecodeError, ValueError):
            return None, {"msg_prefix": "JSON error: "}

    dec_keychain = []
    for e in keychain:
        val, err = decrypt_val(s.user_key, e)
        if err:
            errors.append(dict({"type": "decrypt", "subtype": "keychain",
                                "item_id": e.get("id", "<no id>")}, **err))
            continue
        dec_keychain.append(deep_merge(json.loads(json.dumps(e)), val))

    def find_key(table, it):
        for e in dec_keychain:
            if e.get("item_id") == it["id"] and isinstance(e.get("k"), str):
                try:
                    return lenient_b64(e["k"])
                except Fail:
                    pass
        for r in it.get("keys", []):
            other = [v for k, v in r.items() if k != "k"]
            if "k" not in r or not other or other[0] not in table:
                continue
            try:
                return decrypt_model(table[other[0]], detect(r["k"]))
            except Fail:
                pass
        return None

    table = {}
    for b in boards:
        if "id" not in b:
            errors.append({"type": "decrypt", "subtype": "board", "item_id": "<no id>",
                           "msg_prefix": "board id not present: "})
            continue
        k = find_key(table, b)
        if k is not None:
            table[b["id"]] = k
    out_boards = []
    for b in boards:
        if "id" not in b:
            continue
        k = find_key(table, b)
        if k is None:
            errors.append({"type": "decrypt", "subtype": "board", "item_id": b["id"],
                           "msg": "can't find board key: not found: key not found for " + b["id"]})
            continue
        table[b["id"]] = k
        val, err = decrypt_val(k, b)
        if err:
            errors.append(dict({"type": "decrypt", "subtype": "board", "item_id": b["id"]}, **err))
            continue
        out_boards.append(deep_merge(json.loads(json.dumps(b)), val))
    out_notes = []
    for n in notes:
        k = find_key(table, n)
        if k is None:
            errors.append({"type": "decrypt", "subtype": "note", "item_id": n["id"],
                           "msg": "can't find note key: not found: key not found for " + n["id"]})
            continue
        table[n["id"]] = k
        val, err = decrypt_val(k, n)
        if err:
            errors.append(dict({"type": "decrypt", "subtype": "note", "item_id": n["id"]}, **err))
            continue
        if "file" in n:
            meta, err = decrypt_val(k, n["file"])
            if err:
                e = {"type": "decrypt", "subtype": "note", "item_id": n["id"]}
                if "msg" in err:
                    e["msg"] = "cannot decrypt note file meta: " + err["msg"]
                else:
                    e["msg_prefix"] = "cannot decrypt note file meta: " + err["msg_prefix"]
                errors.append(e)
            else:
                deep_merge(val, {"file": meta})
        merged = deep_merge(json.loads(json.dumps(n)), val)
        if "file" in n and n["id"] in getattr(s, "known", {}):
            merged["file"]["filedata"] = s.known[n["id"]]
        elif "file" in n and n["id"] in s.files:
            try:
                content = decrypt_model(k, s.files[n["id"]])
                merged["file"]["filedata"] = content_form(content)
            except Fail:
                pass
        out_notes.append(merged)
    return {"user_id": USER_ID, "file_note_ids": file_ids, "profile_items": profile_items,
            "boards": out_boards, "notes": out_notes, "errors": errors}


# ---------------------------------------------------------------------------------------------


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")


def main_large(big, out):
    out = os.path.join(out, "large")
    os.makedirs(os.path.join(out, "files"), exist_ok=True)
    s = large_profile(big, os.path.join(out, "files"))
    write_json(os.path.join(out, "sync_full.json"), {"records": s.records})
    write_json(os.path.join(out, "expected.json"), expected_migration(s, content_digest))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--large":
        main_large(int(sys.argv[2]), sys.argv[3])
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_old_data.py OUT_DIR | --large BYTES OUT_DIR")
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "old_server", "files"), exist_ok=True)
    os.makedirs(os.path.join(out, "old_server", "plain"), exist_ok=True)

    write_json(os.path.join(out, "derivations.json"), derivations())
    tables = payload_tables()
    write_json(os.path.join(out, "payloads.json"), tables)
    write_json(os.path.join(out, "tamper.json"), tamper_tables(tables))

    s, _ = sync_full()
    u, p = USERNAME.encode(), PASSWORD.encode()
    write_json(os.path.join(out, "old_server", "login.json"), {
        "username": USERNAME, "password": PASSWORD, "user_id": USER_ID,
        "v1_auth": auth_v1(u, p)[1], "v0_auth": auth_v0(u, p)[1],
        "v1_key": key_v1(u, p).hex(), "v0_key": key_v0(u, p).hex()})
    write_json(os.path.join(out, "old_server", "sync_full.json"), {"records": s.records})
    for note_id, raw in s.files.items():
        with open(os.path.join(out, "old_server", "files", note_id), "wb") as f:
            f.write(raw)
        with open(os.path.join(out, "old_server", "plain", note_id), "wb") as f:
            f.write(s.plain_files[note_id])
    write_json(os.path.join(out, "old_server", "expected.json"), expected_migration(s))


if __name__ == "__main__":
    main()
