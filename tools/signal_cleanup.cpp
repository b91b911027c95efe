#include "signal_cleanup.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace lumbrix {

namespace {

// The handler may only make async-signal-safe calls, so the names are held ready in fixed
// slots: no allocation, no std::filesystem. A slot is written whole before its generation
// marks it armed, and the handler copies a name only while its generation stays the same, so a
// slot let go and taken again meanwhile is passed over rather than read half-written.
struct Slot {
  // Even: free; odd: armed. Raised by one at each change.
  std::atomic<uint64_t> generation{0};
  uint64_t order = 0;  // of registration, for removal in reverse
  int folder = AT_FDCWD;
  bool identified = false;  // removed only while the name holds the file below
  dev_t device = 0;
  ino_t inode = 0;
  char name[PATH_MAX] = {};
};

Slot slots[max_removals_on_signal];
std::atomic<uint64_t> registrations{0};
std::mutex slots_mutex;  // between registrations; the handler takes no lock

// Signals_Held alive, and the first signal that came meanwhile, to be raised again.
std::atomic<int> holders{0};
std::atomic<int> deferred{0};
std::once_flag handlers_installed;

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

// Removes the armed slot's file or empty folder, if the slot stays as it was while it is read.
void remove_slot(Slot& slot, uint64_t generation) {
  char name[PATH_MAX];
  std::memcpy(name, slot.name, sizeof name);
  const int folder = slot.folder;
  const bool identified = slot.identified;
  const dev_t device = slot.device;
  const ino_t inode = slot.inode;
  if (slot.generation.load(std::memory_order_acquire) != generation) {
    return;
  }
  name[PATH_MAX - 1] = '\0';
  struct stat now {};
  if (identified && (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
                     now.st_dev != device || now.st_ino != inode)) {
    return;  // gone, or another process's file under its name
  }
  if (::unlinkat(folder, name, 0) != 0) {
    ::unlinkat(folder, name, AT_REMOVEDIR);
  }
}

void remove_and_die(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  // Held: noted for the last holder to raise again. Noted first and the holders counted after,
  // so that either the holder sees the note as it leaves or this handler sees it has left.
  if (!is_fault_signal(signal) && holders.load() > 0) {
    int none = 0;
    deferred.compare_exchange_strong(none, signal);
    if (holders.load() > 0) {
      errno = saved;
      return;
    }
  }
  // The armed slots from the last registered to the first.
  for (uint64_t below = UINT64_MAX;;) {
    int latest = -1;
    uint64_t latest_generation = 0;
    for (int i = 0; i < max_removals_on_signal; ++i) {
      const uint64_t generation = slots[i].generation.load(std::memory_order_acquire);
      if (generation % 2 == 1 && slots[i].order < below &&
          (latest < 0 || slots[i].order > slots[latest].order)) {
        latest = i;
        latest_generation = generation;
      }
    }
    if (latest < 0) {
      break;
    }
    below = slots[latest].order;
    remove_slot(slots[latest], latest_generation);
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
  std::call_once(handlers_installed, [] {
    for (const int signal : ending_signals) {
      install_handler(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
      install_handler(signal);
    }
  });
}

}  // namespace

Removed_On_Signal::Removed_On_Signal(const std::string& name, int folder,
                                     std::optional<struct stat> identity) {
  if (name.size() >= PATH_MAX) {
    return;  // no file can be made with so long a name
  }
  install_handlers();
  const std::lock_guard lock(slots_mutex);
  for (int i = 0; i < max_removals_on_signal && slot_ < 0; ++i) {
    if (slots[i].generation.load(std::memory_order_relaxed) % 2 == 0) {
      slot_ = i;
    }
  }
  if (slot_ < 0) {
    throw std::length_error("more than " + std::to_string(max_removals_on_signal) +
                            " files to remove on a signal");
  }
  Slot& slot = slots[slot_];
  std::memcpy(slot.name, name.c_str(), name.size() + 1);
  slot.folder = folder;
  slot.identified = identity.has_value();
  slot.device = identity ? identity->st_dev : 0;
  slot.inode = identity ? identity->st_ino : 0;
  slot.order = registrations.fetch_add(1) + 1;
  slot.generation.fetch_add(1, std::memory_order_release);
}

Removed_On_Signal::~Removed_On_Signal() {
  if (slot_ >= 0) {
    const std::lock_guard lock(slots_mutex);
    slots[slot_].generation.fetch_add(1, std::memory_order_release);
  }
}

Signals_Held::Signals_Held() {
  install_handlers();
  holders.fetch_add(1);
}

Signals_Held::~Signals_Held() {
  if (holders.fetch_sub(1) == 1) {
    if (const int signal = deferred.exchange(0); signal != 0) {
      ::raise(signal);
    }
  }
}

}  // namespace lumbrix
