// More relocatable code and constants than fit below the absolute area of moved_table.s.
#include <stdint.h>

__code const uint8_t filler[300] = {1, 2, 3};

void main(void) {
  volatile uint8_t sum = 0;
  for (uint16_t i = 0; i < sizeof filler; ++i) sum += filler[i];
}
