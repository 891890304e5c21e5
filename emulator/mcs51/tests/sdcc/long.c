/*
 * Prints 32-bit arithmetic and shifts for pairs of values, then factorials and Fibonacci numbers.
 */
#include "common.h"

static volatile long values[] = {0, 1, -1, 1000000L, -999999L, 2147483647L, -2147483647L - 1,
                                 0x12345678L, 65536L};

static unsigned long Factorial(unsigned char n) {
  unsigned long f = 1;
  while (n > 1) f *= n--;
  return f;
}

void main(void) {
  unsigned char i, j;
  unsigned long fib0 = 0, fib1 = 1;
  SerialInit();
  for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
    for (j = 1; j < sizeof values / sizeof values[0]; j += 2) {
      long a = values[i], b = values[j];
      printf("%ld %ld: %ld %ld %ld", a, b, a + b, a - b, a * b);
      if (b != 0) printf(" %ld %ld", a / b, a % b);
      printf(" %lx %ld\n", (unsigned long)a >> (j * 3), a >> (i + 1));
    }
  }
  /* Stops at 12! = 479001600, as 13! exceeds 32 bits. */
  for (i = 0; i < 13; ++i) printf("%u! = %lu\n", i, Factorial(i));
  /* After 47 steps fib0 holds 2971215073, while fib1 has passed 32 bits: 4807526976 wraps to
     512559680. */
  for (i = 0; i < 47; ++i) {
    unsigned long next = fib0 + fib1;
    fib0 = fib1;
    fib1 = next;
  }
  printf("fib %lu %lu\n", fib0, fib1);
  Finish();
}
