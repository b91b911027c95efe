#pragma once

// What the sanitizer a test program was built with changes in what the tests see.

namespace brel::test {

// The sanitizer of this build that handles SIGSEGV, SIGBUS and SIGFPE itself: it reports the
// fault ("ERROR: <name>: SEGV ...") and ends the process by exit or abort instead of dying of
// the signal. Null in a build without one.
constexpr const char* fault_reporting_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return "AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  return "ThreadSanitizer";
#else
  return nullptr;
#endif
}

}  // namespace brel::test
