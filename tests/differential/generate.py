#!/usr/bin/env python3
"""Writes COUNT WireGuard configurations into DIR (0000.conf, 0001.conf, ...)
for the differential run: full configurations whose lines vary the way
people and other tools write them (key case, white space, comments, list
separators, empty entries, line ends, Table values, hook lines, a stray NUL).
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


def configuration(rng):
    lines = interface(rng)
    for _ in range(rng.randrange(1, 4)):
        if rng.random() < 0.5:
            lines.append("")
        lines += peer(rng)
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
        with open(f"{directory}/{i:04d}.conf", "w", newline="") as out:
            out.write(configuration(rng))


if __name__ == "__main__":
    main()
