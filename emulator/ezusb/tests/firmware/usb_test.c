/* A small firmware for the chip tests: it polls for SETUP packets and answers a few vendor
 * requests that exercise endpoint 0, endpoints 2 and 6 and the I2C controller. */
#include "registers.h"

/* What the tests read back from RAM. */
#define STORE XBUF(0x1000)     /* data of request 0x51, source of request 0x52 */
#define MARK XREG(0x1300)      /* written at start-up: this program runs */
#define IN2STATE XREG(0x1301)  /* IN2CS as the program last saw it */
#define STORECOUNT_L XREG(0x1304)
#define STORECOUNT_H XREG(0x1305)
#define I2CRESULT XREG(0x1306) /* 1 all acknowledged, 0 not, 2 bus error */
#define SETUPS XREG(0x1307)    /* SETUP packets seen */
#define IN6STATE XREG(0x1308)  /* IN6CS right after the last load of IN 6 */

static __code const uint8_t deviceDescriptor[18] = {
    18, 1, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 64, 0x34, 0x12, 0x78, 0x56, 0x02, 0x01, 0, 0, 0, 1};
/* A configuration set of 100 bytes: the chip sends it from the setup-data pointer in two
 * packets. */
static __code const uint8_t bigDescriptor[100] = {9, 2, 100, 0, 1, 1, 0, 0x80, 50, 0xA1, 0xA2};

static volatile __bit reconnect;

/* The interrupt-driven write of request 0x5D. */
#define I2CINTS XREG(0x1309)   /* I2C interrupts taken */
static volatile uint8_t sendLeft;
static volatile uint8_t sendPos;
static volatile __bit sending;

void I2cInterrupt(void) __interrupt(9) {
  I2CINTS++;
  if (!(I2CS & I2CS_ACK) || sendLeft == 0) {
    I2CS |= I2CS_STOP;
    sending = 0;
  } else {
    I2DAT = OUT0BUF[sendPos++];
    sendLeft--;
  }
  EXIF &= ~EXIF_I2CINT;
}

static void SendFromPointer(__code const uint8_t *d) {
  SUDPTRH = (uint8_t)((uint16_t)d >> 8);
  SUDPTRL = (uint8_t)(uint16_t)d;
}

static uint8_t WaitDone(void) {
  while (!(I2CS & I2CS_DONE))
    ;
  return I2CS;
}

static void I2cStop(void) {
  I2CS |= I2CS_STOP;
  while (I2CS & I2CS_STOP)
    ;
}

static void Standard(uint8_t request) {
  if (request == 6 && SETUPDAT[3] == 1)
    SendFromPointer(deviceDescriptor);
  else if (request == 6 && SETUPDAT[3] == 2 && SETUPDAT[2] == 0)
    SendFromPointer(bigDescriptor);
  else if (request == 9)
    ;
  else
    EP0CS = EP0CS_STALL;
}

static void HandleSetup(void) {
  uint8_t request = SETUPDAT[1];
  uint16_t length = SETUPDAT[6] | (uint16_t)SETUPDAT[7] << 8;
  uint16_t offset = 0;
  uint8_t n, i, status;
  SETUPS++;
  if ((SETUPDAT[0] & 0x60) == 0) {
    Standard(request);
  } else if (request == 0x51) {
    while (offset < length) {
      OUT0BC = 0;
      while (EP0CS & EP0CS_OUT0BSY)
        ;
      n = OUT0BC;
      for (i = 0; i < n; i++) STORE[offset + i] = OUT0BUF[i];
      offset += n;
    }
    STORECOUNT_L = (uint8_t)offset;
    STORECOUNT_H = (uint8_t)(offset >> 8);
  } else if (request == 0x52) {
    while (offset < length) {
      n = length - offset > 64 ? 64 : (uint8_t)(length - offset);
      for (i = 0; i < n; i++) IN0BUF[i] = STORE[offset + i];
      IN0BC = n;
      offset += n;
      while (EP0CS & EP0CS_IN0BSY)
        ;
    }
  } else if (request == 0x53) {
    EP0CS = EP0CS_STALL;
  } else if (request == 0x5E) {
    /* wValue's low byte written to EP0CS as it stands, and nothing after it. */
    EP0CS = SETUPDAT[2];
    return;
  } else if (request == 0x5F) {
    /* The standard requests reach this program from the next SETUP on; its Set
     * Configuration leaves the data toggles alone. */
    USBCS |= USBCS_RENUM;
  } else if (request == 0x60) {
    /* wValue bytes of STORE in packets of 64, whatever wLength asks for. */
    length = SETUPDAT[2] | (uint16_t)SETUPDAT[3] << 8;
    while (offset < length) {
      n = length - offset > 64 ? 64 : (uint8_t)(length - offset);
      for (i = 0; i < n; i++) IN0BUF[i] = STORE[offset + i];
      IN0BC = n;
      offset += n;
      while (EP0CS & EP0CS_IN0BSY)
        ;
    }
  } else if (request == 0x54) {
    SendFromPointer(bigDescriptor);
  } else if (request == 0x55) {
    /* Echo endpoint 2's packet on IN 2, then take the next one. */
    n = OUT2BC;
    for (i = 0; i < n; i++) IN2BUF[i] = OUT2BUF[i];
    IN2BC = n;
    OUT2BC = 0;
  } else if (request == 0x56) {
    OUT6BC = 0;
  } else if (request == 0x57) {
    reconnect = 1;
  } else if (request == 0x58) {
    /* Write the data stage's bytes to the I2C device wValue. */
    n = 0;
    if (length) {
      OUT0BC = 0;
      while (EP0CS & EP0CS_OUT0BSY)
        ;
      n = OUT0BC;
    }
    I2CS |= I2CS_START;
    I2DAT = SETUPDAT[2] << 1;
    status = WaitDone() & (I2CS_BERR | I2CS_ACK);
    for (i = 0; status == I2CS_ACK && i < n; i++) {
      I2DAT = OUT0BUF[i];
      status = WaitDone() & (I2CS_BERR | I2CS_ACK);
    }
    I2cStop();
    I2CRESULT = (status & I2CS_BERR) ? 2 : (status == I2CS_ACK ? 1 : 0);
  } else if (request == 0x59) {
    /* Read wLength bytes from the I2C device wValue. */
    n = (uint8_t)length;
    I2CS |= I2CS_START;
    I2DAT = SETUPDAT[2] << 1 | 1;
    if ((WaitDone() & (I2CS_BERR | I2CS_ACK)) != I2CS_ACK) {
      I2cStop();
      I2CRESULT = 0;
      n = 0;
    } else {
      (void)I2DAT;
      if (n == 1) I2CS |= I2CS_LASTRD;
      for (i = 0; i < n; i++) {
        WaitDone();
        if (i + 2 == n) I2CS |= I2CS_LASTRD;
        if (i + 1 == n) I2CS |= I2CS_STOP;
        IN0BUF[i] = I2DAT;
      }
      while (I2CS & I2CS_STOP)
        ;
      I2CRESULT = 1;
    }
    IN0BC = n;
  } else if (request == 0x5B) {
    /* One byte, wValue, into the paired IN 6. */
    IN6BUF[0] = SETUPDAT[2];
    IN6BC = 1;
    IN6STATE = IN6CS;
  } else if (request == 0x5C) {
    /* The data toggle of the endpoint in wValue's low byte (bit 4: IN), reset first when the
     * high byte is not 0. */
    TOGCTL = SETUPDAT[2];
    if (SETUPDAT[3]) TOGCTL |= TOGCTL_R;
    IN0BUF[0] = TOGCTL;
    IN0BC = 1;
  } else if (request == 0x5D) {
    /* The same write as 0x58, driven by the I2C interrupt. */
    OUT0BC = 0;
    while (EP0CS & EP0CS_OUT0BSY)
      ;
    sendLeft = OUT0BC;
    sendPos = 0;
    sending = 1;
    I2CINTS = 0;
    EXIF &= ~EXIF_I2CINT;
    EIE |= EIE_EI2C;
    I2CS |= I2CS_START;
    I2DAT = SETUPDAT[2] << 1;
    while (sending)
      ;
    EIE &= ~EIE_EI2C;
    while (I2CS & I2CS_STOP)
      ;
  } else if (request == 0x5A) {
    IN0BUF[0] = I2CRESULT;
    IN0BC = 1;
  }
  EP0CS |= EP0CS_HSNAK;
}

void main(void) {
  uint16_t wait;
  MARK = 0x5A;
  SETUPS = 0;
  OUT07VAL = 0x45;   /* endpoints 0, 2 and 6 OUT */
  IN07VAL = 0x45;    /* endpoints 0, 2 and 6 IN */
  USBPAIR = USBPAIR_PR6IN | USBPAIR_PR6OUT;    /* endpoint 6 double-buffered both ways */
  OUT2BC = 0;
  OUT6BC = 0;
  EA = 1;
  for (;;) {
    if (USBIRQ & USBIRQ_SUDAV) {
      USBIRQ = USBIRQ_SUDAV;
      HandleSetup();
    }
    IN2STATE = IN2CS;
    if (reconnect) {
      reconnect = 0;
      for (wait = 0; wait < 5000; wait++)
        ;
      USBCS |= USBCS_DISCON;
      USBCS &= ~USBCS_DISCOE;
      USBCS |= USBCS_RENUM;
      for (wait = 0; wait < 5000; wait++)
        ;
      USBCS &= ~USBCS_DISCON;
      USBCS |= USBCS_DISCOE;
    }
  }
}
