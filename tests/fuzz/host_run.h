#pragma once

// Randomised host runs against the plug-in library. A seed alone decides a whole run: the host
// (identity, interface version, threads, downsampling, missing callbacks), the frame (size,
// pixel format, pixels with NaN, infinities and random bits), texture layers of every size and
// wrong formats, every parameter (popup items; sliders anywhere in their valid range, near and at
// its ends, beyond them, NaN, infinities, huge and denormal values; in about one run in ten a few
// controls at the extremes of the types the host keeps them in, which no conforming host sends:
// 32-bit limits, the largest and smallest doubles and floats, popup items and checkbox values
// outside their range, the ends of fixed point), an injected fault (abort at the n-th poll,
// allocation and lock failures, error codes from callbacks, missing or failing suites) and a
// sequence of host commands, among them the effect panel's: event contexts opened and closed,
// events of every type with plausible or hostile data, and arbitrary-data requests. After every
// command the run checks what must always hold:
//
//   - the answer is the one the command and the injected fault call for, and no exception
//     escaped the library;
//   - the host's books balance (suites, checkouts, handles: the only ones the effect may hold
//     between commands are the state blocks of open event contexts, and a context the host
//     closes takes its block with it);
//   - the input and texture worlds are untouched, and so is the padding after each output row;
//   - float output is finite where input is finite and the parameters are in range, and 16-bit
//     output at most 32768 where both are in range; a parameter counts by the value the effect
//     takes of it (beyond the valid range the nearer end, NaN the default);
//   - a render ends within the budget of its frame (Render_Budget): a setting a user can type
//     must not make a render that does not end in practice.
//
// A signal or a sanitizer report ends the process; the campaign driver notices that and names
// the seed.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace brel::fuzz {

// How long a render may take: a floor for any frame, or so much for each million pixels of the
// output frame, whichever is more. A minute for a 1920 x 1080 frame on one thread; the floor is
// generous because a campaign's workers share the machine and a run may start up to 16 threads,
// which makes every pass of a many-pass stage wait for the scheduler. What it catches is a
// render that takes minutes or hours.
struct Render_Budget {
  double floor_seconds = 10.0;
  double seconds_per_megapixel = 30.0;

  double seconds(int64_t pixels) const {
    return std::max(floor_seconds, seconds_per_megapixel * static_cast<double>(pixels) / 1e6);
  }
  // The rule in words, for the campaign's heading.
  std::string rule() const {
    std::ostringstream text;
    text << "a render fails when it takes longer than " << floor_seconds << " s or "
         << seconds_per_megapixel << " s for each million pixels of its frame, whichever is more";
    return text.str();
  }
};

struct Run_Options {
  std::string library;   // the plug-in library to load
  bool verbose = false;  // print every step of the run
  Render_Budget budget;
  // Told as each render begins, with its budget and a line that names the frame and the
  // settings drawn beyond their slider; and as it ends, with the seconds it took.
  std::function<void(double budget_seconds, const std::string& what)> render_begins;
  std::function<void(double seconds)> render_ends;
};

struct Run_Result {
  std::vector<std::string> failures;  // one line each; empty when every check held
  int64_t commands = 0;
};

// Runs the host run of `seed` in this process.
Run_Result run_seed(uint64_t seed, const Run_Options& options);

}  // namespace brel::fuzz
