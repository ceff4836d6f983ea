// pacing-table: the written pace against the fast pacing over a simulated bottleneck, in
// virtual time (tests/reliability/SimBottleneck.h), printed as Markdown tables.
//
// For each link (rate, round trip, random loss) and each pacing:
//   - a run of --seconds with a backlog of 64 MiB kept queued in 64 KiB RELIABLE messages:
//     goodput (payload delivered) as a share of the wire rate over the whole run and over
//     its second half, the largest bottleneck queue, the messages resent;
//   - the time one 64 MiB RELIABLE_ORDERED message takes from the send call to its delivery.
// Then the fairness runs: two fast senders on one bottleneck, and a fast and a written one.
//
// The figures do not depend on the machine: everything runs in virtual time from a seed.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "reliability/SimBottleneck.h"

namespace {

using qv::PACING_FAST;
using qv::PACING_WRITTEN;
using qv::PacingKind;
using qv::TimeUs;
using qv::sim::Bottleneck;
using qv::sim::BottleneckLink;
using qv::sim::FlowSettings;
using qv::sim::Workload;

constexpr TimeUs SECOND_US = 1000000;
constexpr std::uint64_t ONE_MESSAGE_BYTES = 64ull << 20;

struct Options {
  double seconds = 30;          // length of the backlog runs
  double messageLimit = 120;    // longest wait for the 64 MiB message, seconds
  double queueBdp = 4;          // bottleneck queue limit in round trips of data
  std::uint64_t seed = 1;
  unsigned jobs = 2;            // cases run at once
  bool fairness = true;
  bool table = true;
  bool check = false;           // hold the fast pacing to its targets; exit 1 when one is missed
  std::vector<std::uint64_t> rates{10000000, 100000000, 1000000000};
  std::vector<TimeUs> rtts{20000, 100000};
  std::vector<double> losses{0.0, 0.01, 0.05};
  std::vector<PacingKind> pacings{PACING_WRITTEN, PACING_FAST};
};

struct Case {
  PacingKind pacing;
  BottleneckLink link;
  // results
  double share = 0, steadyShare = 0, peakQueueBdp = 0, messageSeconds = 0;
  std::uint64_t peakQueueBytes = 0, resent = 0, queueDrops = 0;
  bool messageArrived = false;
};

BottleneckLink MakeLink(std::uint64_t rate, TimeUs rtt, double loss, double queueBdp) {
  BottleneckLink link;
  link.bitsPerSecond = rate;
  link.rttUs = rtt;
  link.lossRate = loss;
  link.queueLimitBytes = static_cast<std::uint64_t>(queueBdp * link.Bdp());
  return link;
}

void RunCase(Case& c, const Options& options) {
  const TimeUs duration = static_cast<TimeUs>(options.seconds * SECOND_US);
  {
    Bottleneck net(c.link, options.seed);
    FlowSettings settings;
    settings.pacing = c.pacing;
    qv::sim::Flow& flow = net.AddFlow(settings);
    net.Run(duration);
    c.share = net.Share(flow, 0, duration);
    c.steadyShare = net.Share(flow, duration / 2, duration);
    c.peakQueueBytes = net.peakQueueBytes;
    c.peakQueueBdp = static_cast<double>(net.peakQueueBytes) / c.link.Bdp();
    c.resent = flow.sender.ReadStats().messagesResent;
    c.queueDrops = net.queueDrops;
  }
  {
    Bottleneck net(c.link, options.seed + 1000);
    FlowSettings settings;
    settings.pacing = c.pacing;
    settings.workload = Workload::ONE_MESSAGE;
    settings.messageBytes = static_cast<std::uint32_t>(ONE_MESSAGE_BYTES);
    qv::sim::Flow& flow = net.AddFlow(settings);
    net.Run(static_cast<TimeUs>(options.messageLimit * SECOND_US), [&] { return flow.deliveredMessages > 0; });
    c.messageArrived = flow.deliveredMessages > 0;
    c.messageSeconds = static_cast<double>(net.now - net.startTime) / SECOND_US;
  }
}

const char* PacingName(PacingKind pacing) { return pacing == PACING_FAST ? "fast" : "written"; }

std::string RateText(std::uint64_t rate) { return std::to_string(rate / 1000000) + " Mbit/s"; }

void RunAll(std::vector<std::function<void()>>& work, unsigned jobs) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned j = 0; j < std::max(1u, jobs); ++j) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < work.size(); i = next++) work[i]();
    });
  }
  for (auto& thread : threads) thread.join();
}

void PrintTable(std::vector<Case>& cases, const Options& options) {
  std::printf("| link | loss | pacing | share, whole %.0f s | share, steady (second half) | 64 MiB message | peak queue | resent |\n",
              options.seconds);
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Case& c : cases) {
    char message[32];
    if (c.messageArrived) {
      std::snprintf(message, sizeof message, "%.2f s", c.messageSeconds);
    } else {
      std::snprintf(message, sizeof message, "> %.0f s", options.messageLimit);
    }
    std::printf("| %s, %" PRIu64 " ms | %.0f%% | %s | %.3f | %.3f | %s | %.2f BDP (%" PRIu64 " KB) | %" PRIu64 " |\n",
                RateText(c.link.bitsPerSecond).c_str(), c.link.rttUs / 1000, c.link.lossRate * 100,
                PacingName(c.pacing), c.share, c.steadyShare, message, c.peakQueueBdp, c.peakQueueBytes / 1000,
                c.resent);
  }
}

struct Fairness {
  std::string name;
  PacingKind first, second;
  BottleneckLink link;
  TimeUs secondStart;  // when the second sender starts
  // results: shares from 10 s to 30 s after the later start
  double firstShare = 0, secondShare = 0, peakQueueBdp = 0;
};

void RunFairness(Fairness& f, const Options& options) {
  const TimeUs from = std::max<TimeUs>(f.secondStart + 10 * SECOND_US, 10 * SECOND_US);
  const TimeUs to = from + 20 * SECOND_US;
  Bottleneck net(f.link, options.seed + 2000);
  FlowSettings a;
  a.pacing = f.first;
  FlowSettings b;
  b.pacing = f.second;
  b.startUs = f.secondStart;
  qv::sim::Flow& one = net.AddFlow(a);
  qv::sim::Flow& two = net.AddFlow(b);
  net.Run(to);
  f.firstShare = net.Share(one, from, to);
  f.secondShare = net.Share(two, from, to);
  f.peakQueueBdp = static_cast<double>(net.peakQueueBytes) / f.link.Bdp();
}

bool ParseList(const char* text, std::vector<double>& out) {
  out.clear();
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      char* end = nullptr;
      const double value = std::strtod(item.c_str(), &end);
      if (item.empty() || *end != '\0' || value < 0) return false;
      out.push_back(value);
      item.clear();
      if (*p == '\0') return true;
    } else {
      item += *p;
    }
  }
}

// What the fast pacing must reach. Each miss prints one line; the count is returned.
constexpr double TARGET_SHARE_NO_LOSS = 0.9;      // whole-run share at 0% loss
constexpr double TARGET_SHARE_ONE_PERCENT = 0.7;  // ... at 1%
constexpr double TARGET_SHARE_FIVE_PERCENT = 0.4; // ... at 5%
constexpr double TARGET_PEAK_QUEUE_BDP = 2.0;     // bottleneck queue, in bandwidth-delay products
constexpr double TARGET_MESSAGE_SECONDS = 8.0;    // 64 MiB at 100 Mbit/s with a 100 ms round trip
constexpr double TARGET_FAIR_LOW = 0.4;           // two fast senders: each between these
constexpr double TARGET_FAIR_HIGH = 0.6;
constexpr double TARGET_WRITTEN_KEEPS = 0.25;     // an established written sender beside a fast one

int MissedShareTarget(const Case& c) {
  if (c.pacing != PACING_FAST) return 0;
  const double target = c.link.lossRate <= 0.0    ? TARGET_SHARE_NO_LOSS
                        : c.link.lossRate <= 0.01 ? TARGET_SHARE_ONE_PERCENT
                                                  : TARGET_SHARE_FIVE_PERCENT;
  int missed = 0;
  const auto miss = [&](const char* what, double value, double bound) {
    std::fprintf(stderr, "pacing-table: target missed: %" PRIu64 " Mbit/s, %" PRIu64 " ms, %.0f%% loss: %s %.3f (bound %.3f)\n",
                 c.link.bitsPerSecond / 1000000, c.link.rttUs / 1000, c.link.lossRate * 100, what, value, bound);
    ++missed;
  };
  if (c.share < target) miss("whole-run share", c.share, target);
  if (c.peakQueueBdp > TARGET_PEAK_QUEUE_BDP) miss("peak queue in BDP", c.peakQueueBdp, TARGET_PEAK_QUEUE_BDP);
  if (c.link.bitsPerSecond == 100000000 && c.link.rttUs == 100000 && c.link.lossRate <= 0.0 &&
      (!c.messageArrived || c.messageSeconds >= TARGET_MESSAGE_SECONDS))
    miss("64 MiB message seconds", c.messageArrived ? c.messageSeconds : -1.0, TARGET_MESSAGE_SECONDS);
  return missed;
}

int Usage(std::FILE* to, int code) {
  std::fprintf(to,
               "usage: pacing-table [options]\n"
               "Simulates the written and the fast pacing over one bottleneck and prints Markdown tables.\n"
               "  --seconds S        length of each backlog run (default 30)\n"
               "  --message-limit S  longest simulated wait for the 64 MiB message (default 120)\n"
               "  --queue-bdp Q      bottleneck queue limit in round trips of data (default 4)\n"
               "  --rates LIST       Mbit/s, comma-separated (default 10,100,1000)\n"
               "  --rtts LIST        ms (default 20,100)\n"
               "  --losses LIST      percent (default 0,1,5)\n"
               "  --pacing P         written, fast or both (default both)\n"
               "  --seed N           seed of the random loss (default 1)\n"
               "  --jobs N           cases simulated at once (default 2)\n"
               "  --no-fairness      skip the fairness runs\n"
               "  --fairness-only    only the fairness runs\n"
               "  --check            hold the fast pacing to its targets: exit 1 when one is missed\n"
               "  --help             this text\n");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    std::vector<double> list;
    auto fail = [&](const char* what) {
      std::fprintf(stderr, "pacing-table: %s\n", what);
      return 2;
    };
    if (option == "--help") return Usage(stdout, 0);
    if (option == "--no-fairness") {
      options.fairness = false;
      continue;
    }
    if (option == "--fairness-only") {
      options.table = false;
      continue;
    }
    if (option == "--check") {
      options.check = true;
      continue;
    }
    if (value == nullptr) return fail(("missing value for " + option).c_str());
    ++i;
    if (option == "--pacing") {
      const std::string v = value;
      if (v == "written") {
        options.pacings = {PACING_WRITTEN};
      } else if (v == "fast") {
        options.pacings = {PACING_FAST};
      } else if (v == "both") {
        options.pacings = {PACING_WRITTEN, PACING_FAST};
      } else {
        return fail("--pacing takes written, fast or both");
      }
      continue;
    }
    if (!ParseList(value, list) || list.empty()) return fail(("bad value for " + option).c_str());
    if (option == "--seconds" && list[0] >= 1) {
      options.seconds = list[0];
    } else if (option == "--message-limit" && list[0] >= 1) {
      options.messageLimit = list[0];
    } else if (option == "--queue-bdp" && list[0] > 0) {
      options.queueBdp = list[0];
    } else if (option == "--seed") {
      options.seed = static_cast<std::uint64_t>(list[0]);
    } else if (option == "--jobs" && list[0] >= 1) {
      options.jobs = static_cast<unsigned>(list[0]);
    } else if (option == "--rates") {
      options.rates.clear();
      for (double v : list) options.rates.push_back(static_cast<std::uint64_t>(v * 1e6));
    } else if (option == "--rtts") {
      options.rtts.clear();
      for (double v : list) options.rtts.push_back(static_cast<TimeUs>(v * 1000));
    } else if (option == "--losses") {
      options.losses.clear();
      for (double v : list) options.losses.push_back(v / 100);
    } else {
      Usage(stderr, 2);
      return fail(("unknown option or bad value: " + option).c_str());
    }
  }

  int missed = 0;  // targets missed, with --check
  if (options.table) {
    std::vector<Case> cases;
    for (std::uint64_t rate : options.rates)
      for (TimeUs rtt : options.rtts)
        for (double loss : options.losses)
          for (PacingKind pacing : options.pacings) cases.push_back(Case{pacing, MakeLink(rate, rtt, loss, options.queueBdp)});
    std::vector<std::function<void()>> work;
    for (Case& c : cases) work.push_back([&c, &options] { RunCase(c, options); });
    RunAll(work, options.jobs);
    std::printf("Bottleneck queue limit: %.1f BDP; seed %" PRIu64 ".\n\n", options.queueBdp, options.seed);
    PrintTable(cases, options);
    if (options.check)
      for (const Case& c : cases) missed += MissedShareTarget(c);
  }

  if (options.fairness) {
    std::vector<Fairness> runs;
    for (TimeUs rtt : options.rtts) {
      const BottleneckLink link = MakeLink(100000000, rtt, 0.0, options.queueBdp);
      // The written pace needs about 5 s to fill the link at 20 ms and 35 s at 100 ms.
      const TimeUs written = rtt <= 20000 ? 10 * SECOND_US : 60 * SECOND_US;
      runs.push_back(Fairness{"two fast, the second 1 s later", PACING_FAST, PACING_FAST, link, SECOND_US});
      runs.push_back(Fairness{"written alone, then fast joins", PACING_WRITTEN, PACING_FAST, link, written});
      runs.push_back(Fairness{"written and fast start together", PACING_WRITTEN, PACING_FAST, link, 0});
    }
    std::vector<std::function<void()>> work;
    for (Fairness& f : runs) work.push_back([&f, &options] { RunFairness(f, options); });
    RunAll(work, options.jobs);
    std::printf("\n| fairness, 100 Mbit/s | round trip | first flow | second flow | shares, 10 s to 30 s after the second starts | sum | peak queue |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Fairness& f : runs) {
      std::printf("| %s | %" PRIu64 " ms | %s | %s | %.3f / %.3f | %.3f | %.2f BDP |\n", f.name.c_str(),
                  f.link.rttUs / 1000, PacingName(f.first), PacingName(f.second), f.firstShare, f.secondShare,
                  f.firstShare + f.secondShare, f.peakQueueBdp);
      if (!options.check) continue;
      if (f.first == PACING_WRITTEN) {
        // Starting together at a long round trip the written pace never gets going; what
        // must hold is that a written sender already on the link keeps its quarter.
        if (f.secondStart > 0 && f.firstShare < TARGET_WRITTEN_KEEPS) {
          std::fprintf(stderr, "pacing-table: target missed: %s, %" PRIu64 " ms: written share %.3f (bound %.2f)\n",
                       f.name.c_str(), f.link.rttUs / 1000, f.firstShare, TARGET_WRITTEN_KEEPS);
          ++missed;
        }
        continue;
      }
      for (const double share : {f.firstShare, f.secondShare}) {
        if (share < TARGET_FAIR_LOW || share > TARGET_FAIR_HIGH) {
          std::fprintf(stderr, "pacing-table: target missed: %s, %" PRIu64 " ms: share %.3f (bounds %.1f-%.1f)\n",
                       f.name.c_str(), f.link.rttUs / 1000, share, TARGET_FAIR_LOW, TARGET_FAIR_HIGH);
          ++missed;
        }
      }
    }
  }
  if (options.check) std::printf("\n%d target%s missed.\n", missed, missed == 1 ? "" : "s");
  return missed == 0 ? 0 : 1;
}
