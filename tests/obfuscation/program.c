/* A small ordinary program for the clean-binary check: loops, a switch,
   recursion, strings and calls through a pointer, as compilers lay them out. */
#include <stdio.h>
#include <string.h>

static unsigned mix(unsigned a, unsigned b) { return (a * 31u) ^ (b + 7u); }

static int classify(int c) {
  switch (c % 7) {
    case 0: return c * 3;
    case 1: return c - 5;
    case 2: return c << 2;
    case 3: return c / 3;
    case 4: return -c;
    case 5: return c ^ 0x55;
    default: return c + 11;
  }
}

static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static unsigned apply(unsigned (*f)(unsigned, unsigned), unsigned a, unsigned b) { return f(a, b); }

int main(int argc, char** argv) {
  unsigned sum = 0;
  char text[64];
  for (int i = 0; i < 100; ++i) sum = apply(mix, sum, (unsigned)classify(i + argc));
  for (unsigned n = 0; n < 15; ++n) sum += fib(n);
  snprintf(text, sizeof text, "%s-%u", argv[0] != NULL ? "x" : "y", sum);
  sum += (unsigned)strlen(text);
  printf("%08X\n", sum);
  return (int)(sum & 0x7F);
}
