#include "base/kernel_prefix_scan_2d.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/exception.h"
#include "util/checked_arithmetic.h"
#include "util/memory_2d.h"
#include "util/stream_copy.h"

namespace brel {

namespace {

template <class S, class D>
using Parameters =
    typename Kernel_Prefix_Scan_2d<Layer<S>, Layer<D>, Implementation_Cpu>::Parameters_In;

// Row y = the iteration's index: running sums along the row.
template <class S, class D>
void scan_row(const Iteration& iteration, Render_Context context, Parameters<S, D> in) {
  using Source = Pixel_Traits<S>;
  using Sum = typename Pixel_Traits<D>::Channel;
  constexpr int32_t channels = Source::channel_count;
  const int64_t width = in.source.width;
  if (width > 0) {
    const S* const source = in.source.row(iteration.index);
    D* const destination = in.destination.row(iteration.index);
    Sum sum[channels] = {};
    for (int64_t x = 0; x < width; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        sum[c] += static_cast<Sum>(source[x].channel[c]);
        destination[x].channel[c] = sum[c];
      }
    }
  }
  context.check_abort();
}

// Columns per block of the column pass. Walking a single column down a frame touches a new
// cache line and page in every row; a block adds whole row segments instead, in the same order
// per column, so the sums are exactly those of a column-by-column walk. Measured on a 3840 x 2160
// RGB32f scan (8-core machine, best of 10): 1 thread 21 ms at 256 columns against 25 ms at 64 and
// 21 ms for a whole share at once; 8 threads 3.1 to 3.4 ms against 3.7 ms at 64. The abort poll
// follows each block, so a block also bounds how long an abort waits.
constexpr int64_t column_block = 256;

// Columns [begin, end) of this iteration: each row segment += the one above it.
template <class S, class D>
void scan_columns(const Iteration& iteration, Render_Context context, Parameters<S, D> in) {
  constexpr int32_t channels = D::channel_count;
  const Layer<D>& layer = in.destination;
  const auto [begin, end] = thread_iteration_range(iteration, layer.width);
  for (int64_t block = begin; block < end; block += column_block) {
    const int64_t count = std::min(column_block, end - block);
    if (layer.height >= 2) {
      const D* above = layer.row(0) + block;
      for (int64_t y = 1; y < layer.height; ++y) {
        D* const row = layer.row(y) + block;
        for (int64_t x = 0; x < count; ++x) {
          for (int32_t c = 0; c < channels; ++c) {
            row[x].channel[c] += above[x].channel[c];
          }
        }
        above = row;
      }
    }
    context.check_abort();
  }
}

// The table in one pass over the destination, for a destination of the source's size. The
// columns are cut into one share per iteration, as the column pass cuts them; each share carries
// the row's running sum along its part of the row and adds the table row above, still in cache
// from the step before. Every sum is rounded as in the two passes (the same running sum along the
// row, then the row above added), but the table is written once instead of written, read and
// written again.
//
// A share's rows start from the running sum before its first column, which is where the share
// to its left ends the same row: each share hands those sums on to the next (Share_Edges). A
// first pass over the rows working out every share's sums before any share started read seven
// eighths of the source a second time on 8 threads: 0.32 ms of a 1.5 ms table at 1920 x 1080
// RGB32f into doubles (8-core machine, best of 12).

// The running sums that the shares of one pass hand on. Share s leaves, for each row it ends,
// the row's sum before share s + 1's first column, and then counts the row; share s + 1 takes it
// once the count shows it. A share never waits for another, since a loop's iteration may never
// run (the loop hands out no more indices after a failure): on a row its left neighbour has not
// ended yet, it carries the sum on itself from the nearest share further left whose sum is known
// (or from the row's start), through the columns in between. Either way the sum is the same
// additions in the same order from the row's first column. Shares start in about the order of
// their indices, so the handed-on sums are nearly always there in time.
template <class Sum, int32_t channels>
struct Share_Edges {
  // One counter per cache line, so that a share's counts do not move its neighbours' lines.
  static constexpr int64_t counter_stride = 64 / sizeof(int64_t);

  Sum* edge(int64_t share, int64_t y) const { return sums + (share * rows + y) * channels; }
  std::atomic_ref<int64_t> ended_rows(int64_t share) const {
    return std::atomic_ref<int64_t>(ended[share * counter_stride]);
  }

  int64_t shares = 1;
  int64_t rows = 0;
  int64_t width = 0;
  int64_t* ended = nullptr;  // rows ended by each share, read and written atomically
  Sum* sums = nullptr;       // [share][row][channel], for every share but the last
};

// The memory of a pass's Share_Edges, with every count at 0.
template <class Sum, int32_t channels>
Share_Edges<Sum, channels> make_share_edges(const Render_Context& context, int64_t shares,
                                            int64_t rows, int64_t width,
                                            std::shared_ptr<Mapped_Memory_2d>& memory) {
  using Edges = Share_Edges<Sum, channels>;
  constexpr int64_t line = Edges::counter_stride * static_cast<int64_t>(sizeof(int64_t));
  const int64_t counters = shares * line;
  const int64_t sums = (shares - 1) * rows * channels * static_cast<int64_t>(sizeof(Sum));
  // A line more, to start the counters on a line boundary wherever the block begins.
  memory = context.allocate_memory_2d(line + counters + sums, 1);
  uint8_t* const data = memory->cpu_data();
  uint8_t* const first = data + (line - reinterpret_cast<uintptr_t>(data) % line) % line;
  Edges edges;
  edges.shares = shares;
  edges.rows = rows;
  edges.width = width;
  edges.ended = reinterpret_cast<int64_t*>(first);
  edges.sums = reinterpret_cast<Sum*>(first + counters);
  for (int64_t share = 0; share < shares; ++share) {
    edges.ended[share * Edges::counter_stride] = 0;
  }
  return edges;
}

// The first column of `share`.
template <class Sum, int32_t channels>
int64_t share_begin(const Share_Edges<Sum, channels>& edges, int64_t share) {
  return thread_iteration_range(Iteration{share, edges.shares, 0, 0}, edges.width).first;
}

// The running sum of `source` row y before the first column of `share`, into `sum`.
// `left_ended` holds the rows the left neighbour is known to have ended; it is read again only
// when they run out, so that a neighbour well ahead is asked once for many rows.
template <class S, class Sum, int32_t channels>
void sum_before_share(const Share_Edges<Sum, channels>& edges, int64_t share, const S* source,
                      int64_t y, int64_t& left_ended, Sum (&sum)[channels]) {
  if (share > 0 && left_ended <= y) {
    left_ended = edges.ended_rows(share - 1).load(std::memory_order_acquire);
  }
  // The share at whose first column the sum is known.
  int64_t known = share;
  if (share > 0 && left_ended <= y) {
    known = share - 1;
    while (known > 0 && edges.ended_rows(known - 1).load(std::memory_order_acquire) <= y) {
      --known;
    }
  }
  for (int32_t c = 0; c < channels; ++c) {
    sum[c] = known > 0 ? edges.edge(known - 1, y)[c] : Sum{};
  }
  const int64_t end = share_begin(edges, share);
  for (int64_t x = share_begin(edges, known); x < end; ++x) {
    for (int32_t c = 0; c < channels; ++c) {
      sum[c] += static_cast<Sum>(source[x].channel[c]);
    }
  }
}

// Hands on the running sum that `share` ends row y with, for the share to its right.
template <class Sum, int32_t channels>
void hand_on(const Share_Edges<Sum, channels>& edges, int64_t share, int64_t y,
             const Sum (&sum)[channels]) {
  if (share + 1 < edges.shares) {
    std::copy_n(sum, channels, edges.edge(share, y));
    edges.ended_rows(share).store(y + 1, std::memory_order_release);
  }
}

template <class S, class D>
using Edges_Of = Share_Edges<typename Pixel_Traits<D>::Channel, S::channel_count>;

template <class S, class D>
void scan_share(const Iteration& iteration, Render_Context context, Parameters<S, D> in,
                Edges_Of<S, D> edges) {
  using Sum = typename Pixel_Traits<D>::Channel;
  constexpr int32_t channels = S::channel_count;
  const auto [begin, end] = thread_iteration_range(iteration, in.source.width);
  int64_t left_ended = 0;
  for (int64_t y = 0; begin < end && y < in.source.height; ++y) {
    const S* const source = in.source.row(y);
    D* const row = in.destination.row(y);
    Sum sum[channels];
    sum_before_share(edges, iteration.index, source, y, left_ended, sum);
    if (y == 0) {
      for (int64_t x = begin; x < end; ++x) {
        for (int32_t c = 0; c < channels; ++c) {
          sum[c] += static_cast<Sum>(source[x].channel[c]);
          row[x].channel[c] = sum[c];
        }
      }
    } else {
      const D* const above = in.destination.row(y - 1);
      for (int64_t x = begin; x < end; ++x) {
        for (int32_t c = 0; c < channels; ++c) {
          sum[c] += static_cast<Sum>(source[x].channel[c]);
          row[x].channel[c] = sum[c] + above[x].channel[c];
        }
      }
    }
    hand_on(edges, iteration.index, y, sum);
    context.check_abort();
  }
}

// Columns of a share that scan_share_streamed keeps a row of.
constexpr int64_t streamed_share_columns = 1024;

// scan_share for a table that several workers write at once. Their writes alone fill the
// memory's bandwidth, and a table row written into the cache first has its old contents read in
// from memory: so each row of the share is summed in a buffer of the worker's (the table row
// above is the buffer's last contents, the same values scan_share reads from the table) and
// then written past the cache. On a single worker it would only slow it: scan_share stays.
template <class S, class D>
void scan_share_streamed(const Iteration& iteration, Render_Context context, Parameters<S, D> in,
                         Edges_Of<S, D> edges) {
  using Sum = typename Pixel_Traits<D>::Channel;
  constexpr int32_t channels = S::channel_count;
  const auto [begin, end] = thread_iteration_range(iteration, in.source.width);
  BREL_ASSERT(end - begin <= streamed_share_columns);
  D line[streamed_share_columns];
  int64_t left_ended = 0;
  const size_t source_bytes = static_cast<size_t>(end - begin) * sizeof(S);
  for (int64_t y = 0; begin < end && y < in.source.height; ++y) {
    const S* const source = in.source.row(y);
    // The share's part of the next source row is fetched while this one is summed: the part is
    // too short for the processor's own prefetch to pick the next row up before it is read.
    if (y + 1 < in.source.height) {
      const auto* next = reinterpret_cast<const char*>(in.source.row(y + 1) + begin);
      for (size_t offset = 0; offset < source_bytes; offset += 64) {
        __builtin_prefetch(next + offset);
      }
    }
    Sum sum[channels];
    sum_before_share(edges, iteration.index, source, y, left_ended, sum);
    for (int64_t x = 0; x < end - begin; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        sum[c] += static_cast<Sum>(source[begin + x].channel[c]);
        line[x].channel[c] = y == 0 ? sum[c] : sum[c] + line[x].channel[c];
      }
    }
    hand_on(edges, iteration.index, y, sum);
    copy_past_the_cache(in.destination.row(y) + begin, line,
                        static_cast<size_t>(end - begin) * sizeof(D));
    context.check_abort();
  }
  // The writes past the cache are ordered before the loop's end, which the readers wait for.
  finish_copies_past_the_cache();
}

}  // namespace

template <class S, class D>
int64_t Kernel_Prefix_Scan_2d<Layer<S>, Layer<D>, Implementation_Cpu>::workload() const {
  const int64_t source = layer_bytes(parameters_in.source, sizeof(S));
  const int64_t destination = layer_bytes(parameters_in.destination, sizeof(D));
  const int64_t passes = parameters_in.vertical_pass ? 3 : 1;  // the vertical pass reads and writes
  return saturating_add(source, saturating_multiply(passes, destination));
}

template <class S, class D>
void Kernel_Prefix_Scan_2d<Layer<S>, Layer<D>, Implementation_Cpu>::run(Render_Context context) {
  static_assert(S::channel_count == D::channel_count);
  static_assert(std::is_floating_point_v<typename Pixel_Traits<D>::Channel>);
  static_assert(Pixel_Traits<S>::red == Pixel_Traits<D>::red &&
                Pixel_Traits<S>::alpha == Pixel_Traits<D>::alpha);
  const Parameters_In& in = parameters_in;
  // The row pass writes as many pixels as the source has: a smaller destination would be
  // written past its end.
  BREL_ASSERT(in.destination.width >= in.source.width && in.destination.height >= in.source.height);
  if (in.vertical_pass && in.destination.width == in.source.width &&
      in.destination.height == in.source.height) {
    const int64_t shares = context.iteration_count(in.source.width);
    using Sum = typename Pixel_Traits<D>::Channel;
    std::shared_ptr<Mapped_Memory_2d> edges_memory;
    Edges_Of<S, D> edges;
    edges.width = in.source.width;
    if (shares > 1) {
      edges = make_share_edges<Sum, S::channel_count>(context, shares, in.source.height,
                                                      in.source.width, edges_memory);
    }
    // The last share, which takes what the others leave, is the widest.
    const int64_t widest = in.source.width - (shares - 1) * (in.source.width / shares);
    if (shares > 1 && widest <= streamed_share_columns) {
      cpu_kernel_launch(shares, &scan_share_streamed<S, D>, context, in, edges);
    } else {
      cpu_kernel_launch(shares, &scan_share<S, D>, context, in, edges);
    }
    return;
  }
  cpu_kernel_launch(in.source.height, &scan_row<S, D>, context, in);
  if (in.vertical_pass) {
    const int64_t count = context.iteration_count(in.destination.width);
    cpu_kernel_launch(count, &scan_columns<S, D>, context, in);
  }
}

#define BREL_INSTANCES(P)                                                                       \
  template class Kernel_Prefix_Scan_2d<Layer<P>, Layer<typename Sum_Pixel_Of<P, float>::type>,  \
                                       Implementation_Cpu>;                                     \
  template class Kernel_Prefix_Scan_2d<Layer<P>, Layer<typename Sum_Pixel_Of<P, double>::type>, \
                                       Implementation_Cpu>;
BREL_INSTANCES(RGB32f)
BREL_FOR_EACH_HOST_PIXEL(BREL_INSTANCES)
#undef BREL_INSTANCES

}  // namespace brel
