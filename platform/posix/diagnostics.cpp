// The low layers' one way to speak: Diagnose, to stderr unless a sink is set.
#include "platform/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

// Not the kernel's mutex: a deadlock report is said with the scheduler's lock let go, and a
// message may come from a thread outside the scheduler.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

DiagnosticSink& Sink() {
  static DiagnosticSink sink;
  return sink;
}

}  // namespace

void Diagnose(const std::string& message) {
  std::lock_guard<std::mutex> hold(SinkMutex());
  if (Sink()) {
    Sink()(message);
    return;
  }
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard<std::mutex> hold(SinkMutex());
  DiagnosticSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

}  // namespace platform
