#pragma once
#include <QString>

// Where a serial upgrade run stopped, gathered by the engine as the run goes
// and put into one short text when it fails, e.g.
//   "DSP stage, packet 17 refused 4 times"
//   "MCU stage, send mcu upg end cmd not answered 4 times"
//   "AVD stage, erase avd firmware sectors"
// The card, the command line and the upgrade history show that text.
struct FailedStep
{
    // How the last command exchange of the step ended.
    enum Outcome { NoExchange, NotSent, NotAnswered, WrongAnswer, Refused };

    const char *stage = nullptr;   // "MCU stage", "DSP stage", ...; null before any
    const char *step = nullptr;    // the engine's step name (UPG_STEP)
    int packet = 0;                // file packet in flight (1 = first of the stage), 0 outside
    int tries = 0;                 // consecutive failed exchanges of one command
    unsigned cmd = 0;              // the command those tries sent
    Outcome outcome = NoExchange;  // how the last of them ended
    bool stopped = false;          // the run was asked to stop

    void reset() { *this = FailedStep(); }
    // One exchange of cmd ended: an accepted one clears the count.
    void exchanged(unsigned command, Outcome how);
    void accepted() { tries = 0; outcome = NoExchange; }
    QString text() const;
};
