/* The CRC-32 (bit by bit, polynomial EDB88320h) that the CPU-bound programs compute over xdata. */
#ifndef CRC32_H
#define CRC32_H

static unsigned long Crc32(const __xdata unsigned char* p, unsigned int n) {
  unsigned long crc = 0xFFFFFFFFUL;
  while (n--) {
    unsigned char bit;
    crc ^= *p++;
    for (bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320UL & -(long)(crc & 1));
  }
  return ~crc;
}

#endif
