#include "signal_cleanup.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lumbrix {

namespace {

// The handler may only make async-signal-safe calls, so the paths are held ready in fixed
// buffers: no allocation, no std::filesystem. A path is written whole before the count that
// makes it visible to the handler is raised.
char paths[max_removals_on_signal][PATH_MAX];
std::atomic<int> registered{0};

// What each signal did before the handler came, kept before the handler is installed.
struct sigaction previous[NSIG];

// The signals whose default action ends the process, but for SIGKILL, which cannot be caught;
// the real-time signals, whose range is known only at run time, join them.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                  SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                  SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// The signals a fault of the program itself raises. A handler already there for one of them (a
// sanitizer's, a crash reporter's) reports the fault and ends the process, so it is given the
// signal after the files are removed; a handler for any other signal (a profiler's SIGPROF)
// does not end the process, and is left alone.
bool is_fault_signal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
         signal == SIGABRT || signal == SIGTRAP || signal == SIGSYS;
}

// A fault the processor raised at an instruction that, run again, faults again.
bool repeats_on_return(int signal, const siginfo_t* info) {
  const bool again = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
  return again && info != nullptr && info->si_code > 0;  // not sent by kill, raise or sigqueue
}

void remove_and_die(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  for (int i = registered.load(); i-- > 0;) {
    if (::unlink(paths[i]) != 0) {
      ::rmdir(paths[i]);
    }
  }
  ::sigaction(signal, &previous[signal], nullptr);
  errno = saved;
  // A fault comes again as the handler returns, now to the action it had before, with its own
  // address (a sanitizer reports it as if no handler had been there). Any other signal is
  // raised again; SA_NODEFER leaves it unblocked, so the action it had before takes it at once.
  if (!repeats_on_return(signal, info)) {
    ::raise(signal);
  }
}

void install_handler(int signal) {
  if (::sigaction(signal, nullptr, &previous[signal]) != 0) {
    return;
  }
  const auto before = previous[signal].sa_handler;
  if (before == SIG_IGN) {
    return;  // as nohup or a background job asked
  }
  if (before != SIG_DFL && !is_fault_signal(signal)) {
    return;  // handled: the signal does not end the process
  }
  struct sigaction action {};
  action.sa_sigaction = remove_and_die;
  sigemptyset(&action.sa_mask);
  // On the alternate stack where a thread has one (sanitizers give every thread one), so a
  // stack overflow's fault is handled too.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  ::sigaction(signal, &action, nullptr);
}

void install_handlers() {
  for (const int signal : ending_signals) {
    install_handler(signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    install_handler(signal);
  }
}

}  // namespace

void remove_on_signal(const std::string& path) {
  if (path.size() >= PATH_MAX) {
    return;  // no file can be made with so long a path
  }
  const int index = registered.load();
  if (index >= max_removals_on_signal) {
    throw std::length_error("more than " + std::to_string(max_removals_on_signal) +
                            " paths to remove on a signal");
  }
  std::memcpy(paths[index], path.c_str(), path.size() + 1);
  registered.store(index + 1);
  if (index == 0) {
    install_handlers();
  }
}

}  // namespace lumbrix
