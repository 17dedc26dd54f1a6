// Log lines of the virtual file service: a severity (2 error, 3 warning,
// 4 info, 5 debug, 6 verbose), the label of the operation that writes it and
// the text. They go to the application's log through the sink it installs;
// without one, errors and warnings go to standard error.
#pragma once

#include <chrono>
#include <string>

namespace provider_log {

inline constexpr int kError = 2;
inline constexpr int kWarning = 3;
inline constexpr int kInfo = 4;
inline constexpr int kDebug = 5;
inline constexpr int kVerbose = 6;

using Sink = void (*)(int severity, const std::string &label, const std::string &text);
void SetSink(Sink sink);

// Errors and warnings of one label beyond a few within a window (ten
// seconds unless set; 0 restores that) are counted rather than written; the
// count comes with the next one written. Setting the sink or the window
// starts the count afresh.
void SetRepeatWindow(std::chrono::milliseconds window);

void Write(int severity, const std::string &label, const std::string &text);
void Write(int severity, const std::string &label, const std::u16string &text);

}  // namespace provider_log
