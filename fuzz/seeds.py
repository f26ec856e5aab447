#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the named seed inputs of every fuzz target into fuzz/corpus/<target>/.

The seeds are the interesting cases of each reader: the documented examples,
the edges of every rule and each kind of failure. Inputs that libFuzzer added
later (named by their SHA-1) are left alone. Two targets read their input
through FuzzedDataProvider; their seeds are laid out here the way it consumes
bytes: strings from the front, numbers from the back.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def words(*items):
    return b"\0".join(w.encode() if isinstance(w, str) else w for w in items)


ARGUMENTS = {
    "empty": words(),
    "help-short": words("-h"),
    "help-long": words("--help"),
    "help-then-sign": words("--help", "sign"),
    "sign-help": words("sign", "--help"),
    "sign-h": words("sign", "-h"),
    "h-then-sign": words("-h", "sign"),
    "targets-help-with-options": words("psdk-targets", "--help", "--psdkPath", "nowhere", "--json"),
    "unknown-command": words("nosuch"),
    "terminator-before-command": words("--", "sign"),
    "sign-without-options": words("sign"),
    "targets-without-options": words("psdk-targets"),
    "sign-no-help": words("sign", "--no-help"),
    "global-no-help": words("--no-help"),
    "rest-before-command": words("extra", "sign"),
    "unknown-long": words("sign", "--nosuch"),
    "unknown-short": words("-x"),
    "unknown-in-group": words("-hx"),
    "flag-with-value": words("-h=1"),
    "missing-value": words("psdk-targets", "--psdkPath"),
    "not-allowed": words("psdk-targets", "--psdkPath", "/sdk", "--target-platform", "mips"),
    "long-flag-with-value": words("psdk-targets", "--json=yes"),
    "negated-option": words("psdk-targets", "--no-psdkPath"),
    "option-takes-flag-word": words("psdk-targets", "--psdkPath", "--json"),
    "option-twice": words("sign", "--psdkPath", "a", "--psdkPath", "b"),
    "rest-after-options": words("psdk-targets", "--psdkPath", "/sdk", "extra"),
    "equals-values": words("psdk-targets", "--psdkPath=/sdk", "--target-platform=arm64", "--json"),
    "line-feed-in-value": words("psdk-targets", "--psdkPath=a\nb"),
    "line-feed-in-group": words("-h\n1"),
    "sign-complete": words("sign", "--psdkPath", "/sdk", "--rpmPath", "p.rpm",
                           "--keyPath", "k.pem", "--certPath", "c.pem"),
    "targets-complete": words("psdk-targets", "--psdkPath", "sdk", "--target-platform", "x64",
                              "--no-json"),
    "empty-words": words("", "sign", "", "--psdkPath", ""),
    "not-utf8": words("sign", b"--psdkPath=\xff\xfe", b"\xc3"),
    # For the wider parsers: global -v/--verbose, -l/--level (1, 2, 3); cmd
    # with -q/--quiet, -p/--path, -m/--mode (fast, slow); cmd inner with
    # -d/--deep and the mandatory -n/--name.
    "wide-values": words("-vl2", "cmd", "-pvalue", "-m=fast", "inner", "-n", "x", "-d"),
    "wide-value-glued": words("-lv"),
    "wide-option-in-group": words("-vl"),
    "wide-flag-from-parent": words("cmd", "inner", "-qvd", "--no-quiet", "--verbose"),
    "wide-missing-abbreviated": words("cmd", "-m"),
    "wide-not-allowed-abbreviated": words("cmd", "-mmedium"),
    "wide-mandatory-missing": words("cmd", "inner", "--deep"),
    "wide-defaults": words("cmd", "--path=", "--", "inner"),
}

VERSIONS = {
    "four-pieces": "5.0.1.20",
    "three-pieces": "4.0.2",
    "one-piece": "4",
    "five-pieces": "1.2.3.4.5",
    "bad-fifth-piece": "1.2.3.4.x",
    "empty": "",
    "doubled-dot": "4..2",
    "trailing-dot": "4.0.2.",
    "spaces": " 7 .1",
    "signs": "+3.-1",
    "hexadecimal": "0x1F.0X1f",
    "zero-build": "5.0.1.0",
    "above-range": "99999999999999999999",
    "below-range": "-99999999999999999999",
    "smallest": "-9223372036854775808",
    "largest": "9223372036854775807",
    "largest-plus-one": "9223372036854775808",
    "all-bits-hex": "0xFFFFFFFFFFFFFFFF",
    "hex-too-long": "0x10000000000000000",
    "negative-hex-edge": "-0x8000000000000000.-0x8000000000000001",
    "bare-prefix": "0x",
    "bare-sign": "-",
    "white-space-only": "  ",
    "unicode-white-space": "\u00a012\u3000.\u2028-3\ufeff",
    "bad-digit": "12x",
    "bad-hex-digit": "0x1g",
    "byte-order-mark": "\ufeff1",
    "exponent": "1e5",
    "sign-then-space": "- 1",
    "non-ascii-digit": "\u0661",
}

LISTINGS = {
    "worked-example": "noise before\n@@@@@\nDemo-5.0.0.60-base-armv7hl\nDemo-5.0.0.60-base-aarch64\n\n"
                      "Demo-5.1.3.85-base-aarch64\nDemo-5.1.3.85-base-aarch64.default\n"
                      "Demo-5.1.3.85-base-x86_64\n",
    "no-marker": "Demo-5.0.0.60-base-armv7hl\n",
    "white-space-after-marker": "@@@@@\n \t\r\n ",
    "second-marker": "@@@@@\nDemo-5.0.0.60-base-armv7hl\n@@@@@\nDemo-4-base-nosuch\n",
    "crlf-default-in-middle": "@@@@@\r\nDemo-5.1.3.85-base-aarch64.default\r\nDemo-5.1.3.85-base-aarch64\r\n",
    "crlf-default-last": "@@@@@\r\nDemo-5.1.3.85-base-aarch64\r\nDemo-5.1.3.85-base-aarch64.default\r\n",
    "spaces-line": "@@@@@\nDemo-5.0.0.60-base-armv7hl\n   \nDemo-5.0.0.60-base-x64\n",
    "capital-default": "@@@@@\nDemo-5.1.3.85-base-aarch64.DEFAULT\n",
    "two-pieces": "@@@@@\n5.1.3.85-aarch64\n",
    "empty-version": "@@@@@\nDemo--5.1.3.85-aarch64\n",
    "platform-word-alone": "@@@@@\naarch64\n",
    "bad-version": "@@@@@\nDemo-5.x.1-base-arm64\n",
    "bad-platform-and-version": "@@@@@\nDemo-5.x.1-base-mips\n",
    "duplicate": "@@@@@\nDemo-5.0.0.60-base-amd64\nDemo-5.0.0.60-base-amd64\n",
    "all-words": "@@@@@\n" + "".join(
        f"T-1.{i}-{w}\n" for i, w in enumerate(
            ["arm64", "aarch64", "arm64e", "arm64ec", "arm", "armv7hl", "armv7l", "armv7",
             "x64", "x86_64", "amd64"])),
    "unicode-trim": "@@@@@\u3000Demo-5.0.0.60-base-armv7hl\u00a0\n\ufeffDemo-1-x-x64\u2029",
    "marker-glued": "x@@@@@Demo-1.2-b-arm@@@@@",
    "default-with-space-then-target": "@@@@@\nA-1-arm\nA-1-arm.default \n \nB-1-arm\n",
    "default-with-space-last": "@@@@@\nA-1-arm\nA-1-arm.default \n \n",
    "white-space-lines-last": "@@@@@\nA-1-arm\n \n\u3000\n\t",
    "newest-ties": "@@@@@\nA-5.1-a-arm64\nB-5.1.0.0-b-arm64\nC-0x5.1-c-arm64\nD-4.99-d-arm64\n",
}
# Versions at the edges of what is checked sixteen bytes at a time: each in
# a name long enough for that, and each in a seed of its own, as the first
# bad line ends the reading.
for i, version in enumerate([
        "5.1.3.", "5..1", ".5", "1.2.3.4.5", "123456789012345", "1234567890123456",
        "12345678.1234567", "1.2.3.4", "0x1F.2", "+3.1", "5.1\u00e9", "5.1 "]):
    LISTINGS[f"version-window-{i}"] = f"@@@@@\nDemo-{version}-base-aarch64\nDemo-1-base-x64\n"

# Lines that the reader takes its short way with (long enough, trimmed, a
# plain version, a platform met before), next to the lines that change what
# a line means: white space only, ".default" with or without white space
# after it, line ends with a carriage return, a tail that names no platform.
PLAIN = "Demo-5.1.3.85-base-aarch64\nDemo-5.1.3.86-base-armv7hl\nDemo-5.1.3.87-base-x86_64\n"
for i, (name, middle) in enumerate([
        ("white-space", " \n"), ("tab", "\t\n"), ("default", "Demo-5.1.3.85-base-aarch64.default\n"),
        ("default-space", "Demo-5.1.3.85-base-aarch64.default \n"), ("cr", "\r\n"),
        ("unknown-tail", "Demo-5.1.3.88-base-mips64el\n"), ("no-version", "Demo-base-aarch64\n")]):
    LISTINGS[f"plain-lines-{name}"] = f"@@@@@\n{PLAIN}{middle}{PLAIN}"
    LISTINGS[f"plain-lines-{name}-last"] = f"@@@@@\n{PLAIN}{middle}Demo-5.1.3.89-base-aarch64\n \n"
LISTINGS["plain-lines-marker-at-block-end"] = "@@@@@\n" + PLAIN * 3 + "@@@@@" + PLAIN

UTF8 = {
    "empty": b"",
    "ascii": b"plain ASCII text, longer than eight bytes\n",
    "all-lengths": "a\u00e9\u20ac\U0001F600".encode(),
    "edges": "\u007f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010ffff".encode(),
    "byte-order-mark": "\ufeffx".encode(),
    "unexpected-extension": b"ok\x80",
    "invalid-byte-f8": b"abc\xf8\x88\x80\x80\x80",
    "invalid-byte-ff": b"\xff",
    "missing-extension": b"\xc3(",
    "missing-extension-late": b"\xe2\x82(",
    "unfinished": b"12345678\xe2\x82",
    "unfinished-four": b"\xf0\x9f\x98",
    "overlong-two": b"\xc0\x80",
    "overlong-c1": b"\xc1\xbf",
    "overlong-three": b"\xe0\x80\x80",
    "overlong-four": b"\xf0\x8f\xbf\xbf",
    "surrogate-high": b"\xed\xa0\x80",
    "surrogate-low": b"\xed\xbf\xbf",
    "above-range-f4": b"\xf4\x90\x80\x80",
    "above-range-f5": b"\xf5\x80\x80\x80",
    "after-fast-path": b"abcdefgh\xc3\xa9ijklmnop\xed\xa0\x80",
    "fault-in-second-word": b"abcdefg\xc3\xa9\x80",
}


def fdp_string(text):
    """Bytes that ConsumeRandomLengthString reads back as `text` and stops."""
    return text.replace(b"\\", b"\\\\") + b"\\x"


def fdp_list(*texts):
    data = b""
    for text in texts:
        data += fdp_string(text.encode() if isinstance(text, str) else text)
    return data


JSON = {
    "none": b"",
    "two-names": fdp_list("a", "b"),
    "empty-text": fdp_list(""),
    "escapes": fdp_list('"quote" \\back\\ \ttab', "\x01\x1f\x7f/", "\b\f\n\r"),
    "non-ascii": fdp_list("\u00e9t\u00e9", "\U0001F600", "\u2028\u2029"),
    "target-names": fdp_list("Demo-5.1.3.85-base-aarch64", "Demo-5.0.0.60-base-armv7hl"),
    "surrogate-bytes": fdp_list(b"\xed\xa0\x80\xed\xb0\x80", b"\xed\xbf\xbf"),
    "not-utf8": fdp_list(b"\xff\xc3", b"\x00nul"),
}


class Provider:
    """Lays out an input for FuzzedDataProvider: `front` is read from the
    start, `back` lists what is read from the end, in reading order."""

    def __init__(self):
        self.front = b""
        self.back = b""

    def integral(self, value, size):
        self.back += value.to_bytes(size, "big")

    def data(self):
        return self.front + self.back[::-1]


# Character kinds of format_failure_fuzzer's character source.
LINE_FEED, CARRIAGE_RETURN, TWO, THREE, FOUR, ASCII = 0, 1, 2, 3, 4, 5


def failure_input(message, source, position, raw=False):
    """position: None (no position), an int inside the source's range
    (-1 .. length + 1), or ("raw", value) for any 64-bit value."""
    p = Provider()
    p.integral(0 if raw else 1, 1)
    if position is None:
        kind, value = 0, 0
    elif isinstance(position, tuple):
        kind, value = 1, position[1]
    else:
        kind, value = 2, position + 1
    p.integral(kind, 1)
    p.integral((value + 2**63) % 2**64, 8)
    p.front = fdp_string(message.encode())
    if raw:
        p.front += source
        return p.data()
    for c in source:
        code = ord(c)
        if c == "\n":
            p.integral(LINE_FEED, 1)
        elif c == "\r":
            p.integral(CARRIAGE_RETURN, 1)
        elif code < 0x80:
            p.integral(ASCII, 1)
            p.integral(code - 0x20, 1)
        elif code < 0x800:
            p.integral(TWO, 1)
            p.integral(code - 0x80, 2)
        elif code < 0x10000:
            p.integral(THREE, 1)
            p.integral(code - 0x800 - (0x800 if code >= 0xE000 else 0), 2)
        else:
            p.integral(FOUR, 1)
            p.integral(code - 0x10000, 3)
    return p.data()


LONG = "".join(chr(ord("a") + i % 26) for i in range(120))
WIDE = "\u00e9\u20ac\U0001F600x" * 30

FAILURES = {
    "number-piece": failure_input("Invalid radix-10 number", "12x", 0),
    "no-position": failure_input("Invalid number", "short source", None),
    "no-position-long": failure_input("m", LONG, None),
    "no-position-wide": failure_input("m", WIDE, None),
    "at-end": failure_input("m", "abc", 3),
    "before-start": failure_input("m", "abc", -1),
    "past-end": failure_input("m", "abc", 4),
    "huge": failure_input("m", "abc", ("raw", 2**63 - 1)),
    "most-negative": failure_input("m", "abc", ("raw", -2**63)),
    "second-line": failure_input("m", "first\nsecond", 8),
    "crlf-lines": failure_input("m", "one\r\ntwo\rthree\n\nfour", 16),
    "on-crlf-line-feed": failure_input("m", "one\r\ntwo", 4),
    "on-carriage-return": failure_input("m", "one\r\ntwo", 3),
    "long-line-start": failure_input("m", LONG, 10),
    "long-line-end": failure_input("m", LONG, 110),
    "long-line-middle": failure_input("m", LONG, 60),
    "long-line-at-75": failure_input("m", LONG, 75),
    "long-line-at-end": failure_input("m", LONG, 120),
    "wide-line-middle": failure_input("m", WIDE, 60),
    "wide-line-end": failure_input("m", WIDE, 119),
    "wide-second-line": failure_input("m", "x\n" + WIDE, 80),
    "empty-message": failure_input("", "abc", 1),
    "empty-source": failure_input("m", "", 0),
    "raw-bytes-cut": failure_input("m", b"\xe2\x82" * 50, 70, raw=True),
    "raw-bytes-lines": failure_input("m", b"\xf0\x9f\r\x98\n\x80\xff", 5, raw=True),
}


def main():
    for name, data in ARGUMENTS.items():
        write("argument_parser", name, data)
    for name, text in VERSIONS.items():
        write("version", name, text)
    for name, text in LISTINGS.items():
        write("target_listing", name, text)
    for name, data in UTF8.items():
        write("utf8", name, data)
    for name, data in JSON.items():
        write("json_writer", name, data)
    for name, data in FAILURES.items():
        write("format_failure", name, data)


if __name__ == "__main__":
    main()
