#!/usr/bin/env python3
"""Writes a synthetic frontend dist of about 50 MB into the folder given: the mix of kinds of the
real frontend (script chunks, fonts, images, a WebAssembly module, stylesheets, two pages), with
contents that compress about as well as theirs. The same folder every time (fixed seed)."""
import os
import random
import sys

out = sys.argv[1]
target = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000_000
rng = random.Random(20240607)

WORDS = ("const let function return if else for while await async import export from new this "
         "null undefined true false class extends super try catch throw typeof object string "
         "number length push map filter reduce props state useState useEffect render children "
         "className onClick value key id data error message result options config window document "
         "element style event target default module require component").split()


def script(size):
    parts, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
        if rng.random() < 0.3:
            line += f" = \"{rng.getrandbits(48):x}\";"
        elif rng.random() < 0.3:
            line += f"({rng.randint(0, 99999)});"
        parts.append(line)
        n += len(line) + 1
    return ("\n".join(parts)).encode()[:size]


def noise(size):
    return rng.randbytes(size)


def mixed(size, random_share):
    chunk = bytearray()
    while len(chunk) < size:
        if rng.random() < random_share:
            chunk += rng.randbytes(rng.randint(64, 512))
        else:
            chunk += bytes([rng.randrange(16)]) * rng.randint(16, 256)
    return bytes(chunk[:size])


# (folder, extension, share of the bytes, files, content)
KINDS = [
    ("assets", "js", 0.487, 1200, script),
    ("assets", "woff2", 0.042, 150, noise),
    ("assets", "woff", 0.023, 104, noise),
    ("assets", "png", 0.063, 76, lambda n: mixed(n, 0.8)),
    ("font", "ttf", 0.238, 76, lambda n: mixed(n, 0.45)),
    ("assets", "css", 0.012, 36, script),
    ("assets", "svg", 0.004, 44, script),
    ("assets", "wasm", 0.127, 1, lambda n: mixed(n, 0.25)),
]

written = 0
for folder, ext, share, count, make in KINDS:
    total = int(target * share)
    os.makedirs(os.path.join(out, folder), exist_ok=True)
    for i in range(count):
        size = max(64, int(total / count * rng.uniform(0.2, 1.8)))
        with open(os.path.join(out, folder, f"chunk{i:04d}-{rng.getrandbits(32):08x}.{ext}"),
                  "wb") as f:
            f.write(make(size))
        written += size

inline = ["window.basePath = '/';", "document.documentElement.classList.add('js');"]
page = "<!doctype html><html><head>" + "".join(f"<script>{s}</script>" for s in inline)
page += "<script type=module src=/assets/chunk0000.js></script></head><body></body></html>"
for name in ("index.html", "embed-launch.html"):
    with open(os.path.join(out, name), "w") as f:
        f.write(page)
print(f"dist: {written / 1e6:.1f} MB in {sum(k[3] for k in KINDS) + 2} files")
