#!/usr/bin/env python3
"""Cleans generated obfuscated programs with the default rules and measures
what the cleaning did.

For each seed: generate the program (generate.py), assemble and link the
clean and the obfuscated source (once more when an inserted no-op came out
as assembler padding, see GAS_PADDING), clean the obfuscated program's code with
dravlen (a range run with the form's default answers), save the cleaned
image, and then measure:

  soundness  the clean, obfuscated and cleaned programs print the same and
             exit with the same status under qemu-i386;
  verified   every patch of the run is checked by emulation (--verify): each
             must verify, none may diverge or stay not checked;
  coverage   the share of inserted instances whose bytes are cleaned as the
             manifest expects (all nops; the junk all nops; a jump chain's
             first jump straight to its end, or on through the program's own
             jumps from there);
  recovery   the share of functions whose rebuilt listing from the cleaned
             program equals the one from the clean program, with labels and
             addresses compared by what they name rather than by value.

    check.py DRAVLEN WORKDIR FUNCTIONS SEED... [--min-coverage P] [--min-recovery P]

Prints the figures and a line per instance not cleaned, per function not
recovered and per patch not verified; exits 1 when a program behaves
differently after cleaning, a patch did not verify, or a share is below its
minimum.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(args, cwd, check=True):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise SystemExit("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode,
                                                     result.stdout, result.stderr))
    return result


def symbols(path):
    out = {}
    for line in subprocess.run(["nm", path], capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            out[parts[2]] = int(parts[0], 16)
    return out


class Image:
    """The bytes of an ELF32 file at virtual addresses (its PT_LOAD segments)."""

    def __init__(self, path):
        self.data = open(path, "rb").read()
        phoff, = struct.unpack_from("<I", self.data, 28)
        phentsize, phnum = struct.unpack_from("<HH", self.data, 42)
        self.loads = []
        for i in range(phnum):
            kind, offset, vaddr, _, filesz = struct.unpack_from("<IIIII", self.data,
                                                                phoff + i * phentsize)
            if kind == 1:
                self.loads.append((vaddr, offset, filesz))

    def read(self, address, size):
        for vaddr, offset, filesz in self.loads:
            if vaddr <= address and address + size <= vaddr + filesz:
                start = offset + address - vaddr
                return self.data[start:start + size]
        raise ValueError("address %X not in the image" % address)


def jump_targets(image, address):
    """The addresses that the unconditional jumps from address lead to,
    address itself first: a jump chain that ends on one of the program's own
    jumps may well be resolved through it."""
    seen = [address]
    for _ in range(8):
        code = image.read(address, 5)
        if code[0] == 0xEB:
            address = address + 2 + struct.unpack("<b", code[1:2])[0]
        elif code[0] == 0xE9:
            address = (address + 5 + struct.unpack("<i", code[1:5])[0]) & 0xFFFFFFFF
        else:
            break
        if address in seen:
            break
        seen.append(address)
    return seen


def cleaned(instance, image, original, syms):
    start, end = syms[instance["start"]], syms[instance["end"]]
    expect = instance["expect"]
    if expect == "all-nops":
        return all(b == 0x90 for b in image.read(start, end - start))
    if expect == "junk-nops":
        junk = syms[instance["start"] + "_junk"]
        return all(b == 0x90 for b in image.read(junk, end - junk))
    if expect == "jump-to-end":
        code = image.read(start, 5)
        if code[0] == 0xEB:
            target = start + 2 + struct.unpack("<b", code[1:2])[0]
        elif code[0] == 0xE9:
            target = (start + 5 + struct.unpack("<i", code[1:5])[0]) & 0xFFFFFFFF
        else:
            return False
        return target in jump_targets(original, end)
    raise ValueError(expect)


# What gas pads with, as one instruction: lea esi, [esi+0] in its 8-bit and
# 32-bit forms with and without a SIB byte, and (older versions) mov esi, esi.
# Such an instruction right before an address that is a multiple of 8 is
# what compilers leave between a call that does not return, or a jump, and
# the next aligned block; busybox-static has it after ordinary instructions
# too (glibc's string functions reach the aligned code by computed jumps).
# The rules leave it, so an inserted no-op that comes out as exactly that
# cannot be told from padding: the generator draws it on another register.
GAS_PADDING = {bytes.fromhex(h) for h in
               ("89f6", "8d7600", "8d742600", "8db600000000", "8db42600000000")}


def padding_identical(manifest, image, syms):
    """The no-op instances whose bytes are gas padding ending on an address
    that is a multiple of 8."""
    out = []
    for instance in manifest["instances"]:
        start, end = syms[instance["start"]], syms[instance["end"]]
        if instance["family"].startswith("noop-") and end % 8 == 0 and \
                image.read(start, end - start) in GAS_PADDING:
            out.append(instance["start"])
    return out


# The total line of the verification summary: hits, patches, verified,
# diverged, not checked.
VERIFY_TOTAL = re.compile(r"^total\s+\d+\s+(\d+)\s+(\d+)\s+\d+\s+\d+\s*$", re.M)

WORD = re.compile(r"\b[A-Za-z_][A-Za-z0-9_]*\b")

HEX = re.compile(r"\b(?:0x)?([0-9A-F]{7,8})h?\b")


def normalise(listing, syms):
    """The rebuilt listing with labels replaced by the place of the
    instruction they stand before, runs of label lines made one, and
    addresses and symbols of functions replaced by the functions' names."""
    names = {address: name for name, address in syms.items() if re.fullmatch(r"f\d+", name)}
    lines = listing.splitlines()
    place, pending, count = {}, [], 0
    for line in lines:
        m = re.fullmatch(r"(?:loc|sub)_([0-9A-F]+):", line.strip())
        if m:
            pending.append(m.group(1))
            continue
        for label in pending:
            place.setdefault(label, count)
        pending = []
        count += 1
    out, last_label = [], False
    for line in lines:
        if re.fullmatch(r"(?:loc|sub)_[0-9A-F]+:", line.strip()):
            if not last_label:
                out.append("L:")
            last_label = True
            continue
        last_label = False
        line = re.sub(r"\b(?:loc|sub)_([0-9A-F]+)\b",
                      lambda m: "@%s" % place.get(m.group(1), "?"), line)
        line = HEX.sub(lambda m: names.get(int(m.group(1), 16), "ADDR"), line)
        # A function's address may carry other symbols too (the end label of
        # junk right before it): any symbol names the function at its address.
        line = WORD.sub(lambda m: names.get(syms.get(m.group(0)), m.group(0)), line)
        out.append(" ".join(line.split()))
    return out


def rebuild(dravlen, directory, program, address, name):
    path = os.path.join(directory, name)
    if os.path.exists(path):
        os.remove(path)
    # A rebuild that fails ends with 6 and writes nothing: a miss, not an error.
    result = run([dravlen, program, "--cursor", "0x%X" % address, "--answer", "Rebuild code",
                  "--answer", "File name=" + name, "--batch"], directory, check=False)
    if result.returncode not in (0, 6):
        raise SystemExit("rebuild at 0x%X failed (%d):\n%s%s" % (address, result.returncode,
                                                                  result.stdout, result.stderr))
    return open(path).read() if os.path.exists(path) else ""


def one_seed(dravlen, work, functions, seed, report):
    directory = os.path.join(work, "seed%d" % seed)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    def build(redraw):
        run([sys.executable, os.path.join(HERE, "generate.py"), str(seed), str(functions),
             directory, ",".join(redraw)], work)
        for kind in ("clean", "obfuscated"):
            run(["nasm", "-f", "elf32", kind + ".asm", "-o", kind + ".o"], directory)
            run(["ld", "-m", "elf_i386", "-o", kind + ".elf", kind + ".o"], directory)
        return (json.load(open(os.path.join(directory, "manifest.json"))),
                symbols(os.path.join(directory, "obfuscated.elf")))

    manifest, syms = build([])
    padding = padding_identical(manifest, Image(os.path.join(directory, "obfuscated.elf")), syms)
    if padding:
        # Drawn again on another register, the same length: addresses stay.
        report["redrawn"] += len(padding)
        manifest, syms = build(padding)
        again = padding_identical(manifest, Image(os.path.join(directory, "obfuscated.elf")), syms)
        if again:
            raise SystemExit("seed %d: still padding after drawing again: %s" % (seed, again))
    clean_syms = symbols(os.path.join(directory, "clean.elf"))
    start, end = syms["f0"], syms["code_end"]
    # Every patch is checked by emulation; exit status 7 says one diverged.
    cleaning = run([dravlen, "obfuscated.elf", "--select", "0x%X:0x%X" % (start, end), "--answer",
                    "At range", "--batch", "--verify", "--save-image", "cleaned.elf"], directory,
                   check=False)
    if cleaning.returncode not in (0, 7):
        raise SystemExit("cleaning seed %d failed (%d):\n%s%s" % (seed, cleaning.returncode,
                                                                 cleaning.stdout, cleaning.stderr))
    report["patterns"] += cleaning.stdout.count(" found at ")
    verified = VERIFY_TOTAL.search(cleaning.stderr)
    if not verified:
        raise SystemExit("seed %d: no verification summary:\n%s" % (seed, cleaning.stderr))
    report["patches"] += int(verified.group(1))
    report["verified"] += int(verified.group(2))
    for line in cleaning.stderr.splitlines():
        if line.startswith("diverged: "):
            report["diverged"].append("seed %d: %s" % (seed, line[len("diverged: "):]))
        elif line.startswith("not checked: "):
            report["not_checked"].append("seed %d: %s" % (seed, line[len("not checked: "):]))
    if cleaning.returncode == 7 and not any(d.startswith("seed %d:" % seed)
                                            for d in report["diverged"]):
        report["diverged"].append("seed %d: exit status 7" % seed)

    runs = {}
    for kind in ("clean", "obfuscated", "cleaned"):
        result = run(["qemu-i386", "./%s.elf" % kind], directory, check=False)
        runs[kind] = (result.returncode, result.stdout)
    report["programs"] += 1
    if len(set(runs.values())) != 1:
        report["unsound"].append("seed %d: %r" % (seed, runs))

    image = Image(os.path.join(directory, "cleaned.elf"))
    original = Image(os.path.join(directory, "obfuscated.elf"))
    for instance in manifest["instances"]:
        report["instances"] += 1
        family = instance["family"]
        report["families"].setdefault(family, [0, 0])[1] += 1
        if cleaned(instance, image, original, syms):
            report["cleaned"] += 1
            report["families"][family][0] += 1
        else:
            report["missed"].append("seed %d %s %s at %X" % (seed, family, instance["start"],
                                                            syms[instance["start"]]))

    for name in manifest["functions"]:
        report["functions"] += 1
        after = normalise(rebuild(dravlen, directory, "obfuscated.elf", syms[name], name + ".after"),
                          syms)
        before = normalise(rebuild(dravlen, directory, "clean.elf", clean_syms[name],
                                   name + ".before"), clean_syms)
        if after == before and after:
            report["recovered"] += 1
        else:
            report["unrecovered"].append("seed %d %s" % (seed, name))


def main():
    args = sys.argv[1:]
    minimum = {"--min-coverage": 0.0, "--min-recovery": 0.0}
    for option in list(minimum):
        if option in args:
            i = args.index(option)
            minimum[option] = float(args[i + 1])
            del args[i:i + 2]
    dravlen, work, functions, seeds = os.path.abspath(args[0]), args[1], int(args[2]), args[3:]
    os.makedirs(work, exist_ok=True)
    report = {"programs": 0, "unsound": [], "instances": 0, "cleaned": 0, "missed": [],
              "families": {}, "functions": 0, "recovered": 0, "unrecovered": [], "patterns": 0,
              "patches": 0, "verified": 0, "diverged": [], "not_checked": [], "redrawn": 0}
    for seed in seeds:
        one_seed(dravlen, os.path.abspath(work), functions, int(seed), report)
    coverage = report["cleaned"] / max(report["instances"], 1)
    recovery = report["recovered"] / max(report["functions"], 1)
    for line in report["unsound"]:
        print("unsound: " + line)
    for line in report["diverged"]:
        print("diverged: " + line)
    for line in report["not_checked"]:
        print("not checked: " + line)
    for line in report["missed"]:
        print("not cleaned: " + line)
    for line in report["unrecovered"]:
        print("not recovered: " + line)
    for family, (done, total) in sorted(report["families"].items()):
        print("  %-28s %4d / %4d" % (family, done, total))
    print("soundness: %d of %d programs behave the same after cleaning" %
          (report["programs"] - len(report["unsound"]), report["programs"]))
    print("coverage:  %d of %d instances cleaned (%.1f%%), %d pattern hits" %
          (report["cleaned"], report["instances"], 100 * coverage, report["patterns"]))
    print("           %d no-ops identical to assembler padding drawn on ebx instead" %
          report["redrawn"])
    print("recovery:  %d of %d functions rebuilt as the clean ones (%.1f%%)" %
          (report["recovered"], report["functions"], 100 * recovery))
    print("verified:  %d of %d patches, %d diverged, %d not checked" %
          (report["verified"], report["patches"], len(report["diverged"]),
           len(report["not_checked"])))
    failed = (report["unsound"] or report["diverged"] or
              report["verified"] != report["patches"] or
              100 * coverage < minimum["--min-coverage"] or
              100 * recovery < minimum["--min-recovery"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
