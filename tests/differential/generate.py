#!/usr/bin/env python3
"""Writes COUNT WireGuard configurations into DIR (0000.conf, 0001.conf, ...)
for the differential run: full configurations whose lines vary the way
people and other tools write them (key case, white space, comments, list
separators, empty entries, line ends, Table values, hook lines, a stray NUL,
Unicode white space that wg does not drop, a peer named twice).
The same SEED always gives the same files.

    generate.py DIR COUNT SEED
"""
import base64
import random
import sys


def key(rng):
    return base64.b64encode(bytes(rng.getrandbits(8) for _ in range(32))).decode()


def spell(rng, name):
    roll = rng.random()
    if roll < 0.7:
        return name
    if roll < 0.8:
        return name.lower()
    if roll < 0.9:
        return name.upper()
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in name)


def comment(rng):
    return rng.choice(["# note", "#", "# a, b = c", "#x,y", "# 10.0.0.9", "\t# tab"])


def line(rng, name, value):
    lead = rng.choice(["", "", "", " ", "\t", "  "])
    eq = rng.choice([" = ", "=", " =", "= ", "\t=\t", "  =  "])
    tail = ""
    if rng.random() < 0.25:
        tail = rng.choice([" ", "", "\t"]) + comment(rng)
    if rng.random() < 0.15:
        tail += rng.choice([" ", "\t", "  "])
    return f"{lead}{spell(rng, name)}{eq}{value}{tail}"


def joined(rng, items, odd=1.0):
    """Items separated as people write them; with the chance `odd`, also in
    ways that only the daemon's own keys take (blanks, empty entries)."""
    odd_one = rng.random() < odd
    separators = [", ", ",", " ,"] + ([" ", "  ", ",,", ", ,", "\t"] if odd_one else [])
    out = ""
    for i, item in enumerate(items):
        if i:
            out += rng.choice(separators)
        out += item
    if odd_one and rng.random() < 0.15:
        out += rng.choice([",", ", ", ",,"])
    if odd_one and rng.random() < 0.1:
        out = rng.choice([",", ", "]) + out
    return out


def v4(rng):
    return f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"


def v6(rng):
    return f"fd00:{rng.randrange(65536):x}::{rng.randrange(1, 65536):x}"


def allowed_ips(rng):
    pool = ["0.0.0.0/0", "::/0", f"{v4(rng)}/32", f"{v6(rng)}/128", "192.168.10.0/24", "10.0.0.0/8"]
    return rng.sample(pool, rng.randrange(1, 4))


def interface(rng):
    lines = [spell(rng, "[Interface]"), line(rng, "PrivateKey", key(rng))]
    if rng.random() < 0.3:
        lines.append(line(rng, "ListenPort", str(rng.randrange(1024, 65536))))
    if rng.random() < 0.1:
        lines.append(line(rng, "FwMark", rng.choice(["0x1", "51820", "off"])))
    addresses = [f"{v4(rng)}/32"] + ([f"{v6(rng)}/128"] if rng.random() < 0.6 else [])
    lines.append(line(rng, "Address", joined(rng, addresses)))
    if rng.random() < 0.8:
        entries = rng.sample(["10.0.0.1", "1.1.1.1", "fd00::53", "corp.example", "intranet", "lab-1.example"],
                             rng.randrange(1, 5))
        lines.append(line(rng, "DNS", joined(rng, entries)))
    if rng.random() < 0.4:
        lines.append(line(rng, "MTU", rng.choice(["1420", "1380", "1280", "+1400"])))
    if rng.random() < 0.2:
        lines.append(line(rng, "Table", rng.choice(["auto", "main", "auto", "main", "off", "1234"])))
    for hook in ("PreUp", "PostUp", "PreDown", "PostDown"):
        if rng.random() < 0.1:
            lines.append(line(rng, hook, "echo up, # and = signs"))
    if rng.random() < 0.1:
        lines.append(line(rng, "SaveConfig", rng.choice(["true", "false"])))
    return lines


def peer_header(rng):
    """[Peer] as people write it, and in the forms wg reads as one too."""
    if rng.random() < 0.7:
        return spell(rng, "[Peer]")
    return rng.choice(["[Peer] # office", "[Peer]#1", "[ Peer ]", "[\tPeer\t]", " [peer]\t# x", "[ P e e r ]"])


def peer(rng):
    lines = [peer_header(rng), line(rng, "PublicKey", key(rng))]
    if rng.random() < 0.3:
        lines.append(line(rng, "PresharedKey", key(rng)))
    lines.append(line(rng, "AllowedIPs", joined(rng, allowed_ips(rng), odd=0.1)))
    if rng.random() < 0.8:
        host = v4(rng) if rng.random() < 0.7 else f"[{v6(rng)}]"
        lines.append(line(rng, "Endpoint", f"{host}:{rng.randrange(1, 65536)}"))
    if rng.random() < 0.4:
        lines.append(line(rng, "PersistentKeepalive", rng.choice(["25", "5", "off", "0"])))
    return lines


# White space that wg keeps as part of a key or value: NO-BREAK SPACE, NEL,
# OGHAM SPACE MARK, EN QUAD, EM SPACE, LINE SEPARATOR, PARAGRAPH SEPARATOR,
# NARROW NO-BREAK SPACE, MEDIUM MATHEMATICAL SPACE, IDEOGRAPHIC SPACE.
UNICODE_SPACES = ["\u00a0", "\u0085", "\u1680", "\u2000", "\u2003", "\u2028", "\u2029", "\u202f", "\u205f",
                  "\u3000"]


def with_unicode_space(rng, text):
    """`text` with one such character at its start, its end, before its "="
    or within its value; in a comment it changes nothing."""
    space = rng.choice(UNICODE_SPACES)
    where = rng.choice(["start", "end", "equals", "value", "comment"])
    if where == "start":
        return space + text
    if where == "end":
        return text + space
    if where == "comment":
        return text + " # " + space
    eq = text.find("=")
    if eq < 0:
        return text + space
    at = eq if where == "equals" else eq + 1 + rng.randrange(len(text) - eq)
    return text[:at] + space + text[at:]


def named_again(rng, lines):
    """A later section for the key of an earlier one, with its own AllowedIPs
    and maybe its own Endpoint: wg keeps the later AllowedIPs."""
    key_line = next(text for text in lines if "publickey" in text.lower().replace(" ", "").replace("\t", ""))
    again = [peer_header(rng), key_line, line(rng, "AllowedIPs", joined(rng, allowed_ips(rng), odd=0.1))]
    if rng.random() < 0.5:
        again.append(line(rng, "Endpoint", f"{v4(rng)}:{rng.randrange(1, 65536)}"))
    return again


def configuration(rng):
    lines = interface(rng)
    peers = []
    for _ in range(rng.randrange(1, 4)):
        if rng.random() < 0.5:
            lines.append("")
        peers.append(peer(rng))
        lines += peers[-1]
    if rng.random() < 0.1:
        lines += named_again(rng, rng.choice(peers))
    if rng.random() < 0.1:
        at = rng.randrange(len(lines))
        lines[at] = with_unicode_space(rng, lines[at])
    for _ in range(rng.randrange(3)):
        lines.insert(rng.randrange(len(lines) + 1), rng.choice(["", "   ", "# comment", "\t# x = y, z"]))
    if rng.random() < 0.02:
        at = rng.randrange(len(lines))
        cut = rng.randrange(len(lines[at]) + 1)
        lines[at] = lines[at][:cut] + "\0" + lines[at][cut:]
    end = "\r\n" if rng.random() < 0.1 else "\n"
    text = end.join(lines)
    if rng.random() < 0.8:
        text += end
    return text


def main():
    directory, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    for i in range(count):
        with open(f"{directory}/{i:04d}.conf", "w", newline="", encoding="utf-8") as out:
            out.write(configuration(rng))


if __name__ == "__main__":
    main()
