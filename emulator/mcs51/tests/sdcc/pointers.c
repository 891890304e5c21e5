/*
 * Reads arrays in three memory spaces through one pointer type, walks a linked list, calls through
 * a function table and runs string and memory functions.
 */
#include <string.h>

#include "common.h"

struct Point {
  int x, y;
  struct Point* next;
};

static __xdata unsigned char xbuf[32];
static __idata unsigned char ibuf[8];
static __code const char message[] = "in code memory";
static struct Point points[4];

/* p names no memory space, so it is a generic pointer whose tag selects the kind of access at run
   time. */
static unsigned int Sum(const unsigned char* p, unsigned char n) {
  unsigned int s = 0;
  while (n--) s += *p++;
  return s;
}

static int Twice(int v) { return 2 * v; }
static int Negate(int v) { return -v; }

void main(void) {
  unsigned char i;
  int (*ops[2])(int) = {Twice, Negate};
  char text[24];
  struct Point* p;
  char* generic;
  SerialInit();
  for (i = 0; i < sizeof xbuf; ++i) xbuf[i] = (unsigned char)(i * 7);
  for (i = 0; i < sizeof ibuf; ++i) ibuf[i] = (unsigned char)(200 + i);
  printf("%u %u %u\n", Sum(xbuf, sizeof xbuf), Sum(ibuf, sizeof ibuf),
         Sum((const unsigned char*)message, sizeof message - 1));
  for (i = 0; i < 4; ++i) {
    points[i].x = i * 10;
    points[i].y = -i;
    /* The null link in the last point ends the walk below. */
    points[i].next = i < 3 ? &points[i + 1] : 0;
  }
  for (p = points; p; p = p->next) printf("(%d,%d) ", p->x, p->y);
  printf("\n%d %d\n", ops[0](21), ops[1](21));
  strcpy(text, "abc");
  strcat(text, message + 3);
  printf("%s %u %d %d\n", text, (unsigned)strlen(text), strcmp(text, "abd") < 0,
         (int)(strchr(text, 'm') - text));
  /* These eight bytes, "abccode " with its space, carry no terminator; three '!' follow, and the
     zero at index 11 ends the string. */
  memcpy(xbuf, text, 8);
  memset(xbuf + 8, '!', 3);
  xbuf[11] = 0;
  generic = (char*)xbuf; /* a variadic argument needs the pointer's full, tagged form */
  printf("%s %c\n", generic, *generic);
  Finish();
}
