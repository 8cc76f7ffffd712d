#!/usr/bin/env python3
"""Seeded generator of obfuscated i386 test programs.

From one seed it writes two nasm sources of the same program: clean.asm, a
set of random functions (frames, arithmetic, branches, loops, calls) called
from _start, which prints a checksum of their results and exits with its low
byte; and obfuscated.asm, the same program with junk of the families the
default rules clean inserted between its instructions. manifest.json lists
every inserted instance: its family, the symbols that bound it, and what its
bytes must look like once cleaned.

Insertions keep the program's behaviour: families that change the flags go
only where the next instruction overwrites them all; families that need a
register save it with push/pop around them.

    generate.py SEED FUNCTIONS OUTDIR [REDRAW]

REDRAW is a comma-separated list of no-op instances (ob12,ob40) to write on
ebx instead of the register drawn, in a form of the same length, so that
every address stays: check.py names the ones whose bytes came out as an
assembler's padding where it would pad (a no-op on esi of the fill's length,
ending on an aligned address), which no rule can tell from real padding.
"""
import json
import os
import random
import sys

REGS = ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"]
# Registers the generated code computes with (esp and ebp hold the frame).
WORK = ["eax", "ebx", "ecx", "edx", "esi", "edi"]
FLAG_WRITERS = ("add", "sub", "xor", "and", "or", "cmp", "test")
# Condition codes by their low four bits, as nasm names them.
CONDITIONS = ["o", "no", "b", "ae", "e", "ne", "be", "a", "s", "ns", "p", "np", "l", "ge", "le", "g"]


class Line:
    """One instruction or label of a function, with what the generator must
    know to insert junk before it."""

    def __init__(self, text, writes_flags=False, label=False):
        self.text = text
        self.writes_flags = writes_flags  # sets every arithmetic flag, reads none
        self.label = label


class Function:
    def __init__(self, rng, index):
        self.rng = rng
        self.index = index
        self.name = "f%d" % index
        self.lines = []
        self.labels = 0
        self.calls = 0

    def label(self):
        self.labels += 1
        return "%s_L%d" % (self.name, self.labels)

    def emit(self, text, writes_flags=False):
        self.lines.append(Line(text, writes_flags))

    def place(self, name):
        self.lines.append(Line(name + ":", label=True))

    def arith(self):
        r = self.rng
        a, b = r.choice(WORK), r.choice(WORK)
        kind = r.randrange(9)
        if kind == 0:
            op = r.choice(("add", "sub", "xor", "and", "or"))
            self.emit("%s %s, %s" % (op, a, b), writes_flags=True)
        elif kind == 1:
            op = r.choice(("add", "sub", "xor", "or"))
            self.emit("%s %s, %d" % (op, a, r.randrange(1, 5000)), writes_flags=True)
        elif kind == 2:
            self.emit("imul %s, %s" % (a, b))
        elif kind == 3:
            self.emit("%s %s, %d" % (r.choice(("shl", "shr", "rol")), a, r.randrange(1, 7)))
        elif kind == 4:
            self.emit("lea %s, [%s+%s*%d+%d]" % (a, b, r.choice(WORK), r.choice((1, 2, 4)),
                                                   r.randrange(-100, 100)))
        elif kind == 5:
            self.emit("mov [ebp-%d], %s" % (4 * r.randrange(1, 5), a))
        elif kind == 6:
            self.emit("mov %s, [ebp-%d]" % (a, 4 * r.randrange(1, 5)))
        elif kind == 7:
            # Not right after a mov of a constant into the same register: that
            # first mov would be a dead store, which the rules rightly drop.
            if self.lines and self.lines[-1].text.startswith("mov %s, " % a) and \
                    self.lines[-1].text.split(", ")[1].isdigit():
                a = WORK[(WORK.index(a) + 1) % len(WORK)]
            self.emit("mov %s, %d" % (a, r.randrange(0, 1 << 20)))
        else:
            self.emit("add %s, [ebp-%d]" % (a, 4 * r.randrange(1, 5)), writes_flags=True)

    def statements(self, depth, count, callees):
        r = self.rng
        for _ in range(count):
            pick = r.random()
            if pick < 0.15 and depth < 2:
                self.branch(depth, callees)
            elif pick < 0.25 and depth < 2:
                self.loop(depth, callees)
            elif pick < 0.32 and callees and self.calls < 2 and depth == 0:
                self.call(callees)
            else:
                self.arith()

    def branch(self, depth, callees):
        r = self.rng
        other, end = self.label(), self.label()
        if r.random() < 0.5:
            # Two different registers: cmp r, r would fix the branch's way,
            # and the rules rightly drop the branch never taken.
            a, b = r.choice(WORK), r.choice(WORK)
            if a == b:
                b = WORK[(WORK.index(a) + 1) % len(WORK)]
            self.emit("cmp %s, %s" % (a, b), writes_flags=True)
        else:
            self.emit("test %s, %d" % (r.choice(WORK), r.randrange(1, 256)), writes_flags=True)
        self.emit("j%s %s" % (r.choice(CONDITIONS[2:]), other))
        self.statements(depth + 1, r.randrange(1, 4), callees)
        self.emit("jmp %s" % end)
        self.place(other)
        self.statements(depth + 1, r.randrange(1, 4), callees)
        self.place(end)

    def loop(self, depth, callees):
        r = self.rng
        top = self.label()
        slot = 20 + 4 * depth  # below the four locals the arithmetic uses
        self.emit("mov dword [ebp-%d], %d" % (slot, r.randrange(1, 5)))
        self.place(top)
        self.statements(depth + 1, r.randrange(1, 4), callees)
        self.emit("dec dword [ebp-%d]" % slot)
        self.emit("jnz %s" % top)

    def call(self, callees):
        r = self.rng
        self.calls += 1
        self.emit("push %s" % r.choice(WORK))
        self.emit("push %s" % r.choice(WORK))
        self.emit("call %s" % r.choice(callees))
        self.emit("add esp, 8", writes_flags=True)
        self.emit("mov %s, eax" % r.choice(("ebx", "esi", "edi")))

    def build(self, callees):
        r = self.rng
        self.emit("push ebp")
        self.emit("mov ebp, esp")
        self.emit("sub esp, 32", writes_flags=True)
        for reg in ("ebx", "esi", "edi"):
            self.emit("push %s" % reg)
        self.emit("mov eax, [ebp+8]")
        self.emit("mov ebx, [ebp+12]")
        for reg in ("ecx", "edx", "esi", "edi"):
            self.emit("mov %s, %d" % (reg, r.randrange(1, 1000)))
        for slot in range(1, 5):
            self.emit("mov dword [ebp-%d], %d" % (4 * slot, r.randrange(0, 1000)))
        self.statements(0, r.randrange(6, 16), callees)
        self.emit("add eax, ebx", writes_flags=True)
        self.emit("xor eax, esi", writes_flags=True)
        self.emit("add eax, edi", writes_flags=True)
        for reg in ("edi", "esi", "ebx"):
            self.emit("pop %s" % reg)
        self.emit("mov esp, ebp")
        self.emit("pop ebp")
        self.emit("ret")


def junk_bytes(rng):
    """1 to 3 bytes whose first instruction runs past them, the way junk is
    chosen to throw a disassembler off: a call, jump, push or mov with a
    32-bit operand (5 bytes), or a two-byte start of a longer instruction."""
    if rng.random() < 0.6:
        first = [rng.choice([0xE8, 0xE9, 0x68, 0xA1, 0xB8 + rng.randrange(8)])]
    else:
        first = rng.choice([[0x0F, 0x80 + rng.randrange(16)], [0x81, 0xC0 + rng.randrange(64)],
                            [0xC7, 0x05]])
    size = rng.randrange(len(first), 4)
    return first + [rng.randrange(256) for _ in range(size - len(first))]


def db(values):
    return "db " + ", ".join("0x%02X" % v for v in values)


class Obfuscator:
    """Inserts instances before lines of a function and records them."""

    def __init__(self, rng, redraw=()):
        self.rng = rng
        self.count = 0
        self.manifest = []
        self.redraw = set(redraw)  # no-op instances to draw on ebx (see main)

    def new(self, family, expect):
        self.count += 1
        name = "ob%d" % self.count
        self.manifest.append({"family": family, "start": name, "end": name + "_end",
                              "expect": expect})
        return name

    def around(self, name, body):
        return ["%s:" % name] + body + ["%s_end:" % name]

    def instance(self, flags_dead):
        """Lines of one random instance; flags_dead says whether the
        instruction after it overwrites every flag."""
        r = self.rng
        families = ["chain", "jump-junk", "opposite", "noop", "noop", "noop", "call-pop",
                    "dead-store", "saved-taken"]
        if flags_dead:
            families += ["taken", "flag-noop"]
        family = r.choice(families)
        if family == "chain":
            hops = r.randrange(1, 4)
            first = r.choice(("short", "near"))
            name = self.new("chain-%s-%d" % (first, hops), "jump-to-end")
            links = ["%s_h%d" % (name, i) for i in range(1, hops + 1)]
            # The first jump leads to the last hop, then backwards through
            # the island, so hops lie before and after one another.
            order = list(reversed(links))
            body = ["jmp %s %s" % (first, order[0]), db(junk_bytes(r))]
            # Hop i jumps to the one that follows it in the chain.
            chain = order + [name + "_end"]
            placed = []
            for i, link in enumerate(order):
                placed.append((link, chain[i + 1]))
            r.shuffle(placed)
            for link, target in placed:
                body += ["%s: jmp %s %s" % (link, r.choice(("short", "near")), target),
                         db(junk_bytes(r))]
            return self.around(name, body)
        if family == "jump-junk":
            form = r.choice(("short", "near"))
            name = self.new("jump-junk-" + form, "junk-nops")
            return self.around(name, ["jmp %s %s_end" % (form, name), "%s_junk:" % name,
                                      db(junk_bytes(r))])
        if family == "opposite":
            cond = r.randrange(16)
            first, second = r.choice(("short", "near")), r.choice(("short", "near"))
            name = self.new("opposite-%s-%s" % (first, second), "all-nops")
            return self.around(name, [
                "j%s %s %s_end" % (CONDITIONS[cond], first, name),
                "j%s %s %s_end" % (CONDITIONS[cond ^ 1], second, name),
                db(junk_bytes(r))])
        if family in ("taken", "saved-taken"):
            form = r.choice(("short", "near"))
            setter = r.randrange(3)
            if setter == 0:
                fix, cond = "stc", r.choice(("b", "be"))
            elif setter == 1:
                fix, cond = "clc", "ae"
            else:
                reg = r.choice(REGS)
                fix = "cmp %s, %s" % (reg, reg)
                cond = r.choice(("no", "ae", "e", "be", "ns", "p", "ge", "le"))
            name = self.new("%s-%s" % (family, form), "all-nops")
            body = [fix, "j%s %s %s_target" % (cond, form, name), db(junk_bytes(r)),
                    "%s_target:" % name]
            if family == "saved-taken":
                body = ["pushfd"] + body + ["popfd"]
            return self.around(name, body)
        if family == "call-pop":
            reg = r.choice([x for x in REGS if x != "esp"])
            name = self.new("call-pop", "all-nops")
            return self.around(name, ["push %s" % reg, "call $+5", "pop %s" % reg, "pop %s" % reg])
        if family == "dead-store":
            reg = r.choice([x for x in REGS if x != "esp"])
            name = self.new("dead-store", "all-nops")
            return self.around(name, ["push %s" % reg, "mov %s, %d" % (reg, r.randrange(1 << 31)),
                                      "mov %s, %d" % (reg, r.randrange(1 << 31)), "pop %s" % reg])
        if family == "flag-noop":
            reg = r.randrange(8)
            kind = r.randrange(2)
            if kind == 0:
                name = self.new("push-imm-add", "all-nops")
                push = r.choice(["push byte %d" % r.randrange(-128, 128),
                                 "push dword %d" % r.randrange(1 << 31)])
                return self.around(name, [push, "add esp, 4"])
            reg = r.choice([x for x in REGS if x != "esp"])
            name = self.new("neg-neg", "all-nops")
            return self.around(name, ["neg %s" % reg, "neg %s" % reg])
        # Semantic no-ops, written as bytes so that the encoding is the one meant.
        reg = r.randrange(8)
        form, values = r.choice(noop_forms(reg))
        name = self.new("noop-" + form, "all-nops")
        if name in self.redraw:
            # The bytes are what an assembler pads with, where it would pad:
            # the same form on ebx instead, of the same length.
            values = dict(noop_forms(3))[form]
        return self.around(name, [db(values)])


def noop_forms(reg):
    """The semantic no-op forms on one register: (name, bytes) pairs."""
    same = 0xC0 + 9 * reg
    forms = [
        ("nop", [0x90]),
        ("xchg", [0x87, same]),
        ("mov-89", [0x89, same]),
        ("mov-8B", [0x8B, same]),
        ("push-pop", [0x50 + reg, 0x58 + reg]),
        ("pushfd-popfd", [0x9C, 0x9D]),
        ("not-not", [0xF7, 0xD0 + reg, 0xF7, 0xD0 + reg]),
    ]
    # lea r, [r] and lea r, [r+0]: esp needs a SIB byte, and ebp has no
    # form without a displacement.
    if reg == 4:
        forms += [("lea", [0x8D, 0x24, 0x24]), ("lea-disp8", [0x8D, 0x64, 0x24, 0x00]),
                  ("lea-disp32", [0x8D, 0xA4, 0x24, 0, 0, 0, 0])]
    else:
        if reg != 5:
            forms.append(("lea", [0x8D, 0x00 + 9 * reg]))
        forms += [("lea-disp8", [0x8D, 0x40 + 9 * reg, 0x00]),
                  ("lea-disp32", [0x8D, 0x80 + 9 * reg, 0, 0, 0, 0])]
    return forms


def render(functions, obfuscator, seed):
    lines = ["; generated by generate.py, seed %d" % seed, "BITS 32", "section .text",
             "global _start"]
    for f in functions:
        lines.append("global %s:function" % f.name)
    rng = random.Random(seed * 7919 + 1)  # where instances go
    arguments = random.Random(seed * 7919 + 2)  # the same in both programs
    for f in functions:
        lines.append("%s:" % f.name)
        for i, line in enumerate(f.lines):
            if obfuscator is not None and i > 0 and not line.label and rng.random() < 0.3:
                lines += obfuscator.instance(line.writes_flags)
            lines.append(line.text if line.label else "        " + line.text)
        if obfuscator is not None and rng.random() < 0.5:
            name = obfuscator.new("ret-junk", "junk-nops")
            lines += ["%s:" % name, "%s_junk:" % name, db(junk_bytes(rng)), "%s_end:" % name]
    # _start: every function with three argument pairs, a checksum, printed
    # in hexadecimal and returned as the exit status.
    lines += ["_start:", "        xor edi, edi"]
    for f in functions:
        for _ in range(3):
            a, b = arguments.randrange(1 << 16), arguments.randrange(1 << 16)
            lines += ["        push edi", "        push dword %d" % b, "        push dword %d" % a,
                      "        call %s" % f.name, "        add esp, 8", "        pop edi",
                      "        imul edi, edi, 31", "        add edi, eax"]
    lines += [
        "        mov ecx, 8",
        "        mov esi, digits",
        "hexloop: rol edi, 4",
        "        mov eax, edi",
        "        and eax, 15",
        "        mov al, [hexchars+eax]",
        "        mov [esi], al",
        "        inc esi",
        "        dec ecx",
        "        jnz hexloop",
        "        mov eax, 4",
        "        mov ebx, 1",
        "        mov ecx, digits",
        "        mov edx, 9",
        "        int 0x80",
        "        mov ebx, edi",
        "        and ebx, 255",
        "        mov eax, 1",
        "        int 0x80",
        "code_end:",
        "global code_end",
        "section .data",
        "hexchars: db '0123456789ABCDEF'",
        "digits: db '00000000', 10",
    ]
    return "\n".join(lines) + "\n"


def main():
    seed, count, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    redraw = sys.argv[4].split(",") if len(sys.argv) > 4 and sys.argv[4] else []
    rng = random.Random(seed)
    functions = []
    for i in range(count):
        f = Function(rng, i)
        f.build([g.name for g in functions])
        functions.append(f)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "clean.asm"), "w") as fh:
        fh.write(render(functions, None, seed))
    obfuscator = Obfuscator(random.Random(seed + 1), redraw)
    with open(os.path.join(out, "obfuscated.asm"), "w") as fh:
        fh.write(render(functions, obfuscator, seed))
    with open(os.path.join(out, "manifest.json"), "w") as fh:
        json.dump({"seed": seed, "functions": [f.name for f in functions],
                   "instances": obfuscator.manifest}, fh, indent=1)


if __name__ == "__main__":
    main()
