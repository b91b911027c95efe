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

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_and_die(int signal) {
  const int saved = errno;
  for (int i = registered.load(); i-- > 0;) {
    if (::unlink(paths[i]) != 0) {
      ::rmdir(paths[i]);
    }
  }
  errno = saved;
  // SA_RESETHAND gave the signal its default action back and SA_NODEFER leaves it unblocked:
  // raised again, it ends the process as if no handler had been there.
  ::raise(signal);
}

void install_handlers() {
  for (const int signal : signals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;  // as nohup or a background job asked
    }
    struct sigaction action {};
    action.sa_handler = remove_and_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(signal, &action, nullptr);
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
