// Dezur_Or: bridges the host's pipes and the synthesizer's serial line. One endless loop polls
// the endpoints and the serial port; the interrupt handlers only set flags.
#include "ezusb_regs.h"
#include "usb.h"

#include "controller.h"

// Timer 2 reload low bytes (high byte 0xFF): 24 MHz / (32 * (65536 - reload)).
#define NORMAL_SPEED_LOW 0xD9  // 19,231 baud
#define BOOT_SPEED_LOW 0xF3    // 57,692 baud
// Timer 2 runs and clocks both directions of serial port 0 (TR2, TCLK, RCLK).
#define T2CON_BAUD_GENERATOR 0x34
// 8-bit asynchronous, variable rate, receiver on, transmitter flagged idle.
#define SCON_ASYNC_IDLE 0x52

#define PORTC_SYNTH_RESET 0x10  // active low
#define PORTC_PIN2 0x04
#define PORTB_PIN3 0x08
#define PORTB_PIN5 0x20

#define TRANSMIT_TESTS 5000

// Bounds the wait for the host to take a string packet: 50,000 tests, roughly 0.1 s, far beyond
// the frame or two a host takes, so that a host that abandons the transfer cannot hang the loop.
#define IN0_BUSY_ROUNDS 200
#define IN0_BUSY_ROUND_TESTS 250

// Bytes from the synthesizer wait here for polls; clear of the program, which ends below 0x1000.
#define RING_SIZE 1024
__xdata __at(0x1000) static uint8_t ReceiveRing[RING_SIZE];
static uint16_t ringWrite;
static uint16_t ringRead;

volatile __bit setupPending;

// The data block being sent, copied out of endpoint 2 OUT so that the endpoint takes the
// host's next block meanwhile and the line never waits for a USB frame.
#define PACKET_SIZE 64
__idata uint8_t dataCopy[PACKET_SIZE];
// The next block came in while one was being sent and no line command was waiting then: it
// goes out before any command the host sent after it, as when the endpoint took one block at
// a time. Cleared as the main loop passes the line commands.
static __bit dataSeen;
static __bit dataAhead;

static void RingClear(void) {
  ringWrite = 0;
  ringRead = 0;
}

// A full ring (1023 bytes) keeps what it holds and drops the new byte.
static void RingPut(uint8_t value) {
  uint16_t next = (ringWrite + 1) & (RING_SIZE - 1);
  if (next != ringRead) {
    ReceiveRing[ringWrite] = value;
    ringWrite = next;
  }
}

// Returns the oldest byte, or 0xFF when the ring is empty.
static uint8_t RingTake(void) {
  uint8_t value;
  if (ringRead == ringWrite)
    return 0xFF;
  value = ReceiveRing[ringRead];
  ringRead = (ringRead + 1) & (RING_SIZE - 1);
  return value;
}

// The serial port holds one received byte; it is read before RI is cleared, so that a byte
// completing meanwhile cannot replace it (the receiver does not load SBUF0 while RI is set).
static void Collect(void) {
  if (RI) {
    uint8_t value = SBUF0;
    RI = 0;
    RingPut(value);
  }
}

// Waits (bounded, collecting between tests) for the previous byte to leave, then starts this
// one whether or not the transmitter reported idle. The flag is tested 5000 times at most,
// twice in a pass of 60 clocks while nothing is received, so the next byte follows the last
// one's stop bit within a few microseconds and the line runs at its rate.
#define TRANSMIT_ROUNDS 20
#define TRANSMIT_ROUND_PASSES (TRANSMIT_TESTS / TRANSMIT_ROUNDS / 2)
static void TransmitByte(uint8_t value) {
  uint8_t rounds = TRANSMIT_ROUNDS;
  do {
    uint8_t passes = TRANSMIT_ROUND_PASSES;
    do {
      if (TI)
        goto idle;
      if (RI)
        Collect();
      if (TI)
        goto idle;
    } while (--passes);
  } while (--rounds);
idle:
  TI = 0;
  SBUF0 = value;
}

// Restarts the baud generator at the given rate. Writing SCON0 drops a received byte that has
// not been collected and flags the transmitter idle.
static void FullSpeedChange(uint8_t reloadLow) {
  T2CON = 0;
  TH2 = 0xFF;
  RCAP2H = 0xFF;
  TL2 = reloadLow;
  RCAP2L = reloadLow;
  T2CON = T2CON_BAUD_GENERATOR;
  SCON0 = SCON_ASYNC_IDLE;
}

// Back to normal speed with the timer running and SCON0 untouched: a waiting byte remains.
static void ShortSpeedChange(void) {
  TL2 = NORMAL_SPEED_LOW;
  RCAP2L = NORMAL_SPEED_LOW;
}

// A boot-monitor request (0x01 0x02 letter) at the speed in force, then time for it to leave.
static void SendMonitorRequest(uint8_t letter) {
  RingClear();
  TransmitByte(0x01);
  TransmitByte(0x02);
  TransmitByte(letter);
  DelayMs(10);
}

// Runs the line commands of the packet in endpoint 4 OUT, first to last; any byte that is no
// line command ends the packet.
static void RunLineCommands(void) {
  uint8_t count = OUT4BC;
  uint8_t i;
  for (i = 0; i < count; i++) {
    switch (OUT4BUF[i]) {
    case 6:  // ClearReceive
      RingClear();
      continue;
    case 7:  // ResetSynthesizer
      RingClear();
      OUTC &= ~PORTC_SYNTH_RESET;
      DelayMs(10);
      OUTC |= PORTC_SYNTH_RESET;
      continue;
    // The speed changes end with the line's 100 ms to settle.
    case 4:  // SetBootSpeed
      FullSpeedChange(BOOT_SPEED_LOW);
      break;
    case 5:  // SetNormalSpeed
      FullSpeedChange(NORMAL_SPEED_LOW);
      break;
    case 8:  // EnterBootMonitor
      SendMonitorRequest('B');
      FullSpeedChange(BOOT_SPEED_LOW);
      break;
    case 9:  // LeaveBootMonitor
      SendMonitorRequest('N');
      ShortSpeedChange();
      break;
    default:
      return;
    }
    DelayMs(100);
  }
}

// Passes the packet in endpoint 2 OUT to the serial line. The endpoint is re-armed as soon as
// the packet is copied: the host's next block waits in it, and the endpoint takes no further
// block until this one has been sent, which stays the only flow control towards the
// synthesizer.
static void TransmitDataPacket(void) {
  uint8_t count = OUT2BC;
  __idata uint8_t* next = dataCopy;
  CopyDataPacket(count);
  OUT2BC = 0;
  dataSeen = 0;
  for (; count; count--) {
    TransmitByte(*next++);
    Collect();
    // dataAhead is clear here: the main loop clears it before every block.
    if (!dataSeen && !(OUT2CS & OUT2CS_BUSY)) {
      dataSeen = 1;
      if (OUT4CS & OUT4CS_BUSY)
        dataAhead = 1;
    }
  }
}

// Answers the poll in endpoint 6 OUT on endpoint 6 IN. Only the first byte counts; an empty
// poll packet is answered like an unknown one, with an empty reply.
static void AnswerPoll(void) {
  uint8_t length = 0;
  if (OUT6BC != 0) {
    switch (OUT6BUF[0]) {
    case 0x03:  // PollNextByte
      Collect();
      IN6BUF[0] = RingTake();
      length = 1;
      break;
    case 0x02:  // PollPinState
      IN6BUF[0] = PINSB & PORTB_PIN3;
      length = 1;
      break;
    }
  }
  OUT6BC = 0;
  IN6BC = length;
}

// The program has no request of its own: every vendor and class request stalls.
enum RequestOutcome HandleVendorRequest(void) { return RequestStall; }

bool WaitEndpoint0(uint8_t mask) {
  uint8_t rounds = IN0_BUSY_ROUNDS;
  do {
    uint8_t tests = IN0_BUSY_ROUND_TESTS;
    do {
      if (!(EP0CS & mask))
        return true;
    } while (--tests);
  } while (--rounds);
  return false;
}

// A string the host did not take in time: the request completes as usual; the host's next
// SETUP resets endpoint 0.
enum RequestOutcome HostGone(void) { return RequestDone; }

void ControllerMain(void) {
  ISOCTL = 0x01;  // no isochronous endpoints

  // Port C: pins 2 and 4 to 7 outputs, the reset line and pins 5 to 7 high, pin 2 low;
  // pins 0 and 1 serve serial port 0. Levels before directions, so that the reset line is
  // never driven low for the moment between the two writes.
  OUTC = 0xF0;
  OEC = 0xF4;
  PORTCCFG = 0x03;

  FullSpeedChange(NORMAL_SPEED_LOW);

  // Serial port 1 on port B pins 2 and 3 at 9,615 baud: Timer 1 in 8-bit auto-reload mode,
  // clocked at CLK24/4, rate doubled. No data ever passes.
  PORTBCFG = 0x0C;
  TMOD = 0x20;
  TH1 = 0xD9;
  CKCON = 0x11;
  EICON = 0x80;
  SCON1 = SCON_ASYNC_IDLE;
  TCON = 0x40;
  RI1 = 0;

  // Port B: pins 0, 1 and 5 outputs; 0 and 1 high now (set before they drive), 5 once
  // start-up ends.
  OUTB |= 0x03;
  OEB = 0x23;

  // Endpoints 2, 4, 6 OUT and 6 IN; 6 double-buffered in both directions with 7's buffers.
  IN07VAL = 0x40;
  OUT07VAL = 0x54;
  USBPAIR = 0x24;
  OUT2BC = 0;
  OUT4BC = 0;
  OUT6BC = 0;

  // Packets the host sends meanwhile wait in the armed buffers.
  DelayMs(10);
  DelayMs(500);

  RingClear();
  OUTB |= PORTB_PIN5;

  // USB interrupt, autovectored, for setup data, setup token, suspend and bus reset; the resume
  // interrupt; no MOVX stretch.
  USBBAV |= USBBAV_AVEN;
  USBIEN = USBIEN_SUDAV | USBIEN_SUTOK | USBIEN_SUSP | USBIEN_URES;
  EUSB = 1;
  ERESI = 1;
  EA = 1;
  CKCON &= ~CKCON_MD;

  for (;;) {
    // Cleared before the request is handled: the host may send its next SETUP as soon as the
    // handshake bit is written, and clearing afterwards would lose that request.
    if (setupPending) {
      setupPending = 0;
      HandleSetup();
    }

    OUTC &= ~PORTC_PIN2;
    Collect();
    if (!dataAhead && !(OUT4CS & OUT4CS_BUSY)) {
      RunLineCommands();
      OUT4BC = 0;
    }
    dataAhead = 0;
    if (!(OUT2CS & OUT2CS_BUSY))
      TransmitDataPacket();
    // A poll waits while the previous reply is still with the host, so none is overwritten.
    if (!(OUT6CS & OUT6CS_BUSY) && !(IN6CS & IN6CS_BUSY))
      AnswerPoll();
  }
}
