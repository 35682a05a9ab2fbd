// Tests of the /proc/stat and /proc/loadavg parsers on recorded texts.
#include <gtest/gtest.h>

#include "yvnperfmon/proc_stat.h"

TEST(ProcStat, TotalsAndProcessors) {
  const char* text =
      "cpu  100 5 50 1000 20 3 2 1 7 0\n"
      "cpu0 60 5 30 400 10 2 1 1 7 0\n"
      "cpu2 40 0 20 600 10 1 1 0 0 0\n"
      "intr 12345 1 2 3\n"
      "ctxt 999\n"
      "cpu3 x 1 2 3\n"
      "procs_running 2\n";
  const PROC_STAT stat = parse_proc_stat(text);
  ASSERT_TRUE(stat.all);
  // busy: user nice system irq softirq steal; total adds idle and iowait; guest is not counted.
  EXPECT_EQ(stat.all->busy, 100u + 5 + 50 + 3 + 2 + 1);
  EXPECT_EQ(stat.all->total, 100u + 5 + 50 + 1000 + 20 + 3 + 2 + 1);
  ASSERT_EQ(stat.cpus.size(), 3u);
  EXPECT_EQ(stat.cpus[0]->busy, 60u + 5 + 30 + 2 + 1 + 1);
  EXPECT_FALSE(stat.cpus[1]);  // offline: no line
  EXPECT_EQ(stat.cpus[2]->total, 40u + 20 + 600 + 10 + 1 + 1);
}

TEST(ProcStat, OldKernelsAndDamagedText) {
  // Kernels before 2.6 have only four fields.
  PROC_STAT stat = parse_proc_stat("cpu 1 2 3 4\n");
  ASSERT_TRUE(stat.all);
  EXPECT_EQ(stat.all->busy, 6u);
  EXPECT_EQ(stat.all->total, 10u);
  for (const char* text :
       {"", "cpu 1 2 3\n", "cpu -1 2 3 4\n", "cpu99999999 1 2 3 4\n", "cpux 1 2 3 4\n"}) {
    stat = parse_proc_stat(text);
    EXPECT_FALSE(stat.all) << text;
    EXPECT_TRUE(stat.cpus.empty()) << text;
  }
}

TEST(ProcLoadavg, RunningEntities) {
  EXPECT_EQ(parse_loadavg_running("0.52 0.58 0.59 3/467 12345\n"), 3u);
  EXPECT_EQ(parse_loadavg_running("0.00 0.00 0.00 0/1 1"), 0u);
  for (const char* text : {"", "0.52 0.58 0.59", "0.52 0.58 0.59 3 1", "1 2 3 x/4 5"})
    EXPECT_FALSE(parse_loadavg_running(text)) << text;
}
