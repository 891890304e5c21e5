// What the low layers (the platform, the drivers, the virtual unit) have to tell whoever runs
// the program when no call returns it to the front end: a unit's folder that no longer
// follows the unit, a controller program that stopped, a unit this user may not open, a
// deadlock in virtual time. Everything they say goes through Diagnose; by default it reaches
// stderr, one message at a time.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Says message (one or more lines, without the last line's end) to the current sink. Safe
// from any thread; a sink never runs for two messages at once.
void Diagnose(const std::string& message);

// Where the messages go: a test records them, a front end can show them in its own way.
// Empty: back to stderr. Gives the sink it replaced (empty for stderr). A sink must not call
// Diagnose itself.
using DiagnosticSink = std::function<void(const std::string& message)>;
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

}  // namespace platform
