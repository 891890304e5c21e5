/*
 * Runs printf formats, sprintf, string conversion, sorting, random numbers and puts from the C
 * library, printing what they yield.
 */
#include <stdlib.h>
#include <string.h>

#include "common.h"

/* The sign of the difference gives qsort its order; values from -250 to 999 keep the subtraction
   within int. */
static int Compare(const void* a, const void* b) {
  return *(const int*)a - *(const int*)b;
}

void main(void) {
  char buf[40];
  int numbers[8] = {42, -3, 17, 0, 999, -250, 8, 17};
  unsigned char i;
  SerialInit();
  printf("[%5d][%-5d][%05u][%x][%X][%c][%s][%8s]\n", 42, -42, 42u, 0xBEEF, 0xbeef, 'Z', "str",
         "right");
  printf("[%lu][%ld][%lx][%3u%%]\n", 4000000000UL, -123456789L, 0xDEADBEEFUL, 99u);
  sprintf(buf, "%d-%s-%u", -1, "mid", 65535u);
  printf("%s %u\n", buf, (unsigned)strlen(buf));
  printf("%d %d %d\n", atoi("1234"), atoi("-77"), abs(-5));
  qsort(numbers, 8, sizeof numbers[0], Compare);
  for (i = 0; i < 8; ++i) printf("%d ", numbers[i]);
  srand(7);
  printf("\n%d %d %d\n", rand(), rand(), rand());
  puts("puts line");
  Finish();
}
