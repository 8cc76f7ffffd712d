/* A small stack calculator with a tokenizer, used to measure how much of a
 * compiled program the initial analysis finds. It has what compilers turn
 * into the shapes the analysis must read: dense switches (jump tables),
 * tables of function pointers, callbacks, loops and recursion. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs a postfix program over a caller-supplied stack of longs. next_token scans one token at a
   time, run dispatches on its kind, and binary operators are called through kOps at the index
   op_index chose. main takes the program from the first argument or a built-in default, sorts
   whatever run left on the stack and prints it. A stack underflow, a full stack or an unknown
   character makes run return -1 and main exit with 1. */
typedef long (*binary_op)(long, long);

static long op_add(long a, long b) { return a + b; }
static long op_sub(long a, long b) { return a - b; }
static long op_mul(long a, long b) { return a * b; }
/* Division and remainder by zero give 0 rather than trapping, so 5 0 / leaves 0. */
static long op_div(long a, long b) { return b ? a / b : 0; }
static long op_mod(long a, long b) { return b ? a % b : 0; }
static long op_and(long a, long b) { return a & b; }
static long op_or(long a, long b) { return a | b; }
static long op_xor(long a, long b) { return a ^ b; }

/* The order must match op_index, whose result indexes this array: '%' gives 4, which calls op_mod. */
static const binary_op kOps[] = {op_add, op_sub, op_mul, op_div, op_mod, op_and, op_or, op_xor};

enum token_kind { T_NUM, T_OP, T_DUP, T_SWAP, T_DROP, T_PRINT, T_NEG, T_FACT, T_END, T_BAD };

struct token {
  enum token_kind kind;
  long value;
};

/* Gives the kOps position of c's operator, or -1 for any other character, which next_token turns
   into T_BAD. */
static int op_index(char c) {
  switch (c) {
    case '+': return 0;
    case '-': return 1;
    case '*': return 2;
    case '/': return 3;
    case '%': return 4;
    case '&': return 5;
    case '|': return 6;
    case '^': return 7;
    default: return -1;
  }
}

/* Returns the position after the token; at the end of the text it returns p unchanged, so further
   calls keep giving T_END. */
static const char* next_token(const char* p, struct token* t) {
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  if (!*p) {
    t->kind = T_END;
    return p;
  }
  if (*p >= '0' && *p <= '9') {
    long v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    t->kind = T_NUM;
    t->value = v;
    return p;
  }
  switch (*p) {
    case 'd': t->kind = T_DUP; break;
    case 's': t->kind = T_SWAP; break;
    case 'x': t->kind = T_DROP; break;
    case 'p': t->kind = T_PRINT; break;
    case 'n': t->kind = T_NEG; break;
    case '!': t->kind = T_FACT; break;
    default:
      t->value = op_index(*p);
      t->kind = t->value >= 0 ? T_OP : T_BAD;
      break;
  }
  return p + 1;
}

/* Any n of 1 or less, negatives included, gives 1; 5 gives 120 after five nested calls. */
static long factorial(long n) { return n <= 1 ? 1 : n * factorial(n - 1); }

static int compare_longs(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  /* Gives -1, 0 or 1 by comparing rather than subtracting, so extreme values cannot overflow the
     result. */
  return (x > y) - (x < y);
}

static const char* kind_name(enum token_kind k) {
  switch (k) {
    case T_NUM: return "number";
    case T_OP: return "operator";
    case T_DUP: return "dup";
    case T_SWAP: return "swap";
    case T_DROP: return "drop";
    case T_PRINT: return "print";
    case T_NEG: return "neg";
    case T_FACT: return "factorial";
    case T_END: return "end";
    default: return "bad";
  }
}

static int run(const char* program, long* stack, int max) {
  int depth = 0;
  struct token t;
  const char* p = program;
  for (;;) {
    p = next_token(p, &t);
    switch (t.kind) {
      case T_NUM:
        if (depth == max) return -1;
        stack[depth++] = t.value;
        break;
      case T_OP:
        if (depth < 2) return -1;
        /* The second item from the top becomes second op top and the top is popped: 7 2 % leaves
           1. */
        stack[depth - 2] = kOps[t.value](stack[depth - 2], stack[depth - 1]);
        --depth;
        break;
      case T_DUP:
        if (depth == 0 || depth == max) return -1;
        stack[depth] = stack[depth - 1];
        ++depth;
        break;
      case T_SWAP: {
        if (depth < 2) return -1;
        long tmp = stack[depth - 1];
        stack[depth - 1] = stack[depth - 2];
        stack[depth - 2] = tmp;
        break;
      }
      case T_DROP:
        if (depth == 0) return -1;
        --depth;
        break;
      case T_PRINT:
        if (depth == 0) return -1;
        printf("%ld\n", stack[depth - 1]);
        break;
      case T_NEG:
        if (depth == 0) return -1;
        stack[depth - 1] = -stack[depth - 1];
        break;
      case T_FACT:
        if (depth == 0) return -1;
        stack[depth - 1] = factorial(stack[depth - 1]);
        break;
      case T_END:
        return depth;
      default:
        fprintf(stderr, "bad token (%s)\n", kind_name(t.kind));
        return -1;
    }
  }
}

int main(int argc, char** argv) {
  long stack[64];
  /* The default traces as 3 4 + to 7, d * to 49, printed; 5 ! to 120, printed; 7 2 % to 1,
     printed; 49 120 1 are left to be sorted and listed. */
  const char* program = argc > 1 ? argv[1] : "3 4 + d * p 5 ! p 7 2 % p";
  int depth = run(program, stack, 64);
  if (depth < 0) return 1;
  qsort(stack, (size_t)depth, sizeof stack[0], compare_longs);
  for (int i = 0; i < depth; ++i) printf("%s %ld\n", kind_name(T_NUM), stack[i]);
  return strlen(program) > 1000;
}
