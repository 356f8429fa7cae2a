// The exposition text as a scraper sees it, checked by Prometheus' own linter.
#include "server/ops/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/ops/process_stats.hpp"
#include "support/process.hpp"
#include "tools.hpp"

namespace server::ops {
namespace {

// Sample lines of the text: series ("name{labels}") → value.
std::map<std::string, double> samples(const std::string& text) {
  // Maps each series to its value, passing over blank lines and # comments. The split is at the
  // last space, because a label value may contain spaces; this relies on samples having no
  // timestamp after the value. If a series appeared twice, the later value would win.
  std::map<std::string, double> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// Renders the text anew on each call, so it reflects the calls made so far. A missing series gives
// nullopt, which doesn't compare equal to 0, so a test for zero can't pass just because the series
// is absent.
std::optional<double> sample(const Metrics& m, const std::string& series) {
  const auto all = samples(m.Text());
  const auto it = all.find(series);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

TEST(Metrics, EveryFamilyHasHelpAndType) {
  const Metrics m;
  const std::string text = m.Text();
  const struct {
    const char* name;
    const char* type;
  } families[] = {
      {"murmurino_connections", "gauge"},
      {"murmurino_rooms", "gauge"},
      {"murmurino_members", "gauge"},
      {"murmurino_messages_received_total", "counter"},
      {"murmurino_messages_delivered_total", "counter"},
      {"murmurino_bytes_received_total", "counter"},
      {"murmurino_bytes_sent_total", "counter"},
      {"murmurino_upgrades_refused_total", "counter"},
      {"murmurino_clients_dropped_slow_total", "counter"},
      {"murmurino_protocol_closes_total", "counter"},
      {"murmurino_nats_connected", "gauge"},
      {"murmurino_nats_messages_published_total", "counter"},
      {"murmurino_nats_messages_received_total", "counter"},
      {"murmurino_nats_messages_dropped_total", "counter"},
      {"murmurino_history_writes_total", "counter"},
      {"murmurino_history_write_failures_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& f : families) {
    // The trailing \S demands some help text after the name; a bare HELP line would not match.
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n?# HELP ") + f.name + " \\S")))
        << f.name;
    // The type is matched up to the line's end, so a longer word that merely begins with it fails.
    EXPECT_NE(text.find(std::string("# TYPE ") + f.name + " " + f.type + "\n"), std::string::npos)
        << f.name << " as " << f.type;
  }
  // Labelled families show every fixed label from the start, at zero.
  const auto s = samples(text);
  for (const char* series :
       {R"(murmurino_connections{mode="chat"})", R"(murmurino_connections{mode="pipe"})",
        R"(murmurino_upgrades_refused_total{status="403"})",
        R"(murmurino_upgrades_refused_total{status="429"})",
        R"(murmurino_upgrades_refused_total{status="503"})",
        R"(murmurino_protocol_closes_total{code="1002"})",
        R"(murmurino_protocol_closes_total{code="1009"})",
        R"(murmurino_protocol_closes_total{code="other"})"}) {
    // ASSERT stops the test here, since at() would throw on a missing series.
    ASSERT_TRUE(s.contains(series)) << series;
    EXPECT_EQ(s.at(series), 0) << series;
  }
}

// Checks that each call reaches its own series and no neighbour. Chat connections come to 2 opened
// less 1 closed = 1, and received messages to the default 1 plus 2 = 3. The NATS and history calls
// get the distinct amounts 3 to 7, so two that were swapped would show.
TEST(Metrics, CallsMoveTheirOwnSeries) {
  Metrics m;
  m.ConnectionOpened(ConnMode::kChat);
  m.ConnectionOpened(ConnMode::kChat);
  m.ConnectionOpened(ConnMode::kPipe);
  m.ConnectionClosed(ConnMode::kChat);
  m.SetRooms(4);
  m.SetMembers(9);
  m.MessagesReceived();
  m.MessagesReceived(2);
  m.MessagesDelivered(30);
  m.BytesReceived(1000);
  m.BytesSent(5000);
  m.UpgradeRefused(403);
  m.UpgradeRefused(429);
  m.UpgradeRefused(429);
  m.ClientDroppedSlow();
  m.ProtocolClose(1009);
  m.SetNatsConnected(true);
  m.NatsPublished(3);
  m.NatsReceived(4);
  m.NatsDropped(5);
  m.HistoryWritten(6);
  m.HistoryWriteFailed(7);

  // The zeros matter as well: status 503 and close code 1002 were not reported, so counting under
  // the wrong label fails here.
  const std::map<std::string, double> want = {
      {R"(murmurino_connections{mode="chat"})", 1},
      {R"(murmurino_connections{mode="pipe"})", 1},
      {"murmurino_rooms", 4},
      {"murmurino_members", 9},
      {"murmurino_messages_received_total", 3},
      {"murmurino_messages_delivered_total", 30},
      {"murmurino_bytes_received_total", 1000},
      {"murmurino_bytes_sent_total", 5000},
      {R"(murmurino_upgrades_refused_total{status="403"})", 1},
      {R"(murmurino_upgrades_refused_total{status="429"})", 2},
      {R"(murmurino_upgrades_refused_total{status="503"})", 0},
      {"murmurino_clients_dropped_slow_total", 1},
      {R"(murmurino_protocol_closes_total{code="1009"})", 1},
      {R"(murmurino_protocol_closes_total{code="1002"})", 0},
      {"murmurino_nats_connected", 1},
      {"murmurino_nats_messages_published_total", 3},
      {"murmurino_nats_messages_received_total", 4},
      {"murmurino_nats_messages_dropped_total", 5},
      {"murmurino_history_writes_total", 6},
      {"murmurino_history_write_failures_total", 7},
  };
  const auto got = samples(m.Text());
  for (const auto& [series, value] : want) {
    ASSERT_TRUE(got.contains(series)) << series;
    EXPECT_EQ(got.at(series), value) << series;
  }
  // A gauge has to come back down, not just go up.
  m.SetNatsConnected(false);
  EXPECT_EQ(sample(m, "murmurino_nats_connected"), 0);
}

// Every code from 0 to 4999 is reported once to both counters, yet the number of series must not
// change. Otherwise each new code would add a series that the scraper has to keep.
TEST(Metrics, UnknownCodesShareOneLabelSoTheSeriesStayFixed) {
  Metrics m;
  const std::size_t before = samples(m.Text()).size();
  for (int code = 0; code < 5000; ++code) {
    m.UpgradeRefused(code);
    m.ProtocolClose(code);
  }
  const auto after = samples(m.Text());
  EXPECT_EQ(after.size(), before);
  // Four of the 5000 codes have a status label of their own, and the other 4996 share "other".
  // Giving another status its own label means changing this 4.
  EXPECT_EQ(after.at(R"(murmurino_upgrades_refused_total{status="other"})"), 5000 - 4);
  // The same sum for close codes, where six have their own label: 5000 - 6 = 4994.
  EXPECT_EQ(after.at(R"(murmurino_protocol_closes_total{code="other"})"), 5000 - 6);
  EXPECT_EQ(after.at(R"(murmurino_protocol_closes_total{code="1007"})"), 1);
}

// Four threads bump the same two counters 20000 times each while the main thread renders the text.
// An update lost to a race would leave the total under 80000 messages or 160000 bytes.
TEST(Metrics, WorkersCountAlongsideTheIoThread) {
  Metrics m;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        m.NatsReceived();
        m.BytesSent(2);
      }
    });
  }
  // Scrapes meanwhile, as the admin endpoint would.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(m.Text().empty());
  // Joined before the totals are read; the exact comparisons below hold only once all workers are
  // done.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sample(m, "murmurino_nats_messages_received_total"), kThreads * kEach);
  EXPECT_EQ(sample(m, "murmurino_bytes_sent_total"), 2.0 * kThreads * kEach);
}

// When this binary was loaded, on the clock the start time is given on.
const double kLoaded =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

TEST(Metrics, ProcessFiguresAreThisProcesss) {
  const Metrics m;
  const auto s = samples(m.Text());
  // The process started just before its static objects were made.
  EXPECT_LE(s.at("process_start_time_seconds"), kLoaded + 2);
  // The lower bound catches a start time on the wrong base, such as seconds since boot instead of
  // since the epoch.
  EXPECT_GT(s.at("process_start_time_seconds"), kLoaded - 60);
  // Also a check of the unit: a count of 4 KiB pages would pass 1 MiB only if the process held
  // over 4 GiB.
  EXPECT_GT(s.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(s.at("process_open_fds"), 3);  // at least the standard three
  EXPECT_GE(s.at("process_max_fds"), s.at("process_open_fds"));
  EXPECT_GE(s.at("process_cpu_seconds_total"), 0);
}

// The name in parentheses may itself contain spaces and parentheses, so fields can only be counted
// after the last closing one. In the tail, S is field 3, 1 to 10 are fields 4 to 13, 111 and 222
// are 14 and 15, six fillers take 16 to 21, and 333, 444 and 555 are 22 to 24. The fillers differ
// from the wanted values, so a slip by one field shows.
TEST(ProcStat, FieldsCountFromTheLastParenthesis) {
  // Fields 14, 15, 22, 23, 24: utime, stime, starttime, vsize, rss.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 18 333 444 555 99 100\n";
  const struct {
    std::string line;
    bool ok;
  } cases[] = {
      {"42 (murmurino-serv)" + tail, true},
      {"42 (a) b (c))" + tail, true},  // a name may hold spaces and parentheses
      {"42 ()" + tail, true},
      {"42 (x) S 1 2 3", false},  // cut short
      {"42 x S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 17 18 333 444 555", false},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 -1 222 13 14 15 16 17 18 333 444 555", false},
  };
  for (const auto& c : cases) {
    const auto st = ParseProcStat(c.line);
    // Refused lines are those cut short, without parentheses or with a negative tick count; they
    // give no value at all, not a partly filled one.
    ASSERT_EQ(st.has_value(), c.ok) << c.line;
    if (!st) continue;
    EXPECT_EQ(st->utime_ticks, 111u);
    EXPECT_EQ(st->stime_ticks, 222u);
    EXPECT_EQ(st->start_ticks, 333u);
    EXPECT_EQ(st->vsize_bytes, 444u);
    EXPECT_EQ(st->rss_pages, 555u);
  }
}

TEST(Metrics, PromtoolFindsNothingToSay) {
  const std::string promtool = opstest::FindProgram("promtool");
  // Without the tool the test is skipped, not failed, so a run without it has not checked the
  // format.
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed: run scripts/install-deps";
  Metrics m;
  m.ConnectionOpened(ConnMode::kChat);
  m.UpgradeRefused(503);
  m.ProtocolClose(4000);
  m.BytesSent(123456789);
  // promtool reads the exposition text on its standard input. Both outputs must be empty as well
  // as the status 0, so that a mere lint remark fails the test too.
  const auto out = testsupport::RunToEnd({.program = promtool, .args = {"check", "metrics"}},
                                         m.Text(), std::chrono::seconds(60));
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
}

}  // namespace
}  // namespace server::ops
