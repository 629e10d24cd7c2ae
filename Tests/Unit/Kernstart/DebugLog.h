// Turns the loader's debug log on for a scope and keeps what it is given,
// so that tests can tell the console's text from the diagnostics.
#pragma once

#include <string>

#include "Kernstart/Kernstart.h"

class DebugLogCapture {
 public:
  DebugLogCapture() {
    Lines().clear();
    gKernstartDebugSink = [](const CHAR16 *Text) {
      for (; *Text != 0; ++Text) Lines() += *Text < 0x80 ? static_cast<char>(*Text) : '?';
    };
  }
  ~DebugLogCapture() { gKernstartDebugSink = nullptr; }
  DebugLogCapture(const DebugLogCapture &) = delete;
  DebugLogCapture &operator=(const DebugLogCapture &) = delete;

  const std::string &Text() const { return Lines(); }
  void Clear() { Lines().clear(); }

 private:
  static std::string &Lines() {
    static std::string Captured;
    return Captured;
  }
};
