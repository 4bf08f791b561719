#pragma once
// The standard streams of the windowed program (linked with -mwindows), which Windows starts
// without any. Started from a console window, the program writes into that console, so that
// --help and the error texts show there. Started from a shortcut or Explorer, its standard
// error goes nowhere: the program keeps what is written there, and a start that fails shows
// it in a message box. Streams that the starter handed over (redirected) stay as they are,
// and then no message box is ever shown.

#include <utility>

#include "support/scoped_handle_windows.hpp"

namespace viduvorori {

class WindowedStreams {
 public:
  // Connects standard output and standard error; call first thing, before anything is
  // written to them.
  static WindowedStreams connect();

  WindowedStreams(WindowedStreams&& other) noexcept = default;
  WindowedStreams& operator=(WindowedStreams&&) = delete;

  // Called with the exit status before the process ends: for a failed start (1, 2 or 101),
  // and for a `notice` (a start that ends with status 0 because another instance handles
  // its directory), shows what was kept of standard error in a message box titled "W7Z
  // Korvani", and waits until the user closes it.
  void report_exit(int status, bool notice);

 private:
  explicit WindowedStreams(ScopedFileHandle kept) : kept_(std::move(kept)) {}

  ScopedFileHandle kept_;  // the file that standard error is kept in, if any
};

}  // namespace viduvorori
