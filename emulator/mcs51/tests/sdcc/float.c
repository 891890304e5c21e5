/*
 * Prints sums, differences, products, quotients and comparisons of float pairs, then a harmonic
 * sum and math library results, mostly as scaled integers.
 */
#include <math.h>

#include "common.h"

/* volatile forces a real load of each operand, so the compiler can't fold the arithmetic. */
static volatile float values[] = {0.0f, 1.0f, -2.5f, 3.14159f, 1000.125f, -0.001f, 123456.0f};

/* Prints a float as a scaled integer: the library printf has no %f. */
static void Show(const char* label, float f) { printf("%s=%ld ", label, (long)(f * 1000.0f)); }

void main(void) {
  unsigned char i, j;
  float sum = 0.0f;
  SerialInit();
  for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
    for (j = 0; j < sizeof values / sizeof values[0]; j += 2) {
      float a = values[i], b = values[j];
      Show("s", a + b);
      Show("d", a - b);
      Show("p", a * b);
      if (b != 0.0f) Show("q", a / b);
      printf("%d\n", a < b);
    }
  }
  for (i = 1; i <= 20; ++i) sum += 1.0f / i;
  Show("harmonic", sum);
  Show("sqrt2", sqrtf(2.0f));
  Show("sin1", sinf(1.0f));
  Show("exp1", expf(1.0f));
  /* Conversion truncates towards zero, giving -7 and 3. */
  printf("\n%ld %u\n", (long)-7.9f, (unsigned)(3.99f));
  Finish();
}
