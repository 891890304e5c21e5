/*
 * Runs recursive Fibonacci, Ackermann, Hanoi and greatest common divisor functions and prints
 * their results.
 */
#include "common.h"

/* __reentrant puts parameters and locals on the stack; in fixed memory, the inner call would
   overwrite the n still needed for Fib(n - 2). */
static unsigned int Fib(unsigned char n) __reentrant {
  return n < 2 ? n : Fib(n - 1) + Fib(n - 2);
}

static unsigned int Ackermann(unsigned char m, unsigned int n) __reentrant {
  if (m == 0) return n + 1;
  if (n == 0) return Ackermann(m - 1, 1);
  return Ackermann(m - 1, Ackermann(m, n - 1));
}

static unsigned int moves;
static void Hanoi(unsigned char n, char from, char to, char via) __reentrant {
  if (n == 0) return;
  Hanoi(n - 1, from, via, to);
  ++moves;
  if (n >= 4) printf("%u:%c%c ", n, from, to);
  Hanoi(n - 1, via, to, from);
}

static long Gcd(long a, long b) __reentrant { return b == 0 ? a : Gcd(b, a % b); }

void main(void) {
  unsigned char i;
  SerialInit();
  for (i = 0; i <= 15; ++i) printf("%u ", Fib(i));
  printf("\n%u %u\n", Ackermann(2, 3), Ackermann(1, 10));
  Hanoi(6, 'A', 'C', 'B');
  /* Six discs take 2^6 - 1 = 63 moves; the divisor is 21 * 97 = 2037. */
  printf("\nmoves %u gcd %ld\n", moves, Gcd(1071L * 97, 462L * 97));
  Finish();
}
