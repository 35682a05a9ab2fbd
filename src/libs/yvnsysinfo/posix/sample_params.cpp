// Sample parameters of print mode on Linux: files, a file system, an interface and a process that
// every Linux host has, in place of the Windows ones of the tables.
#include "yvnsysinfo/metric_tables.h"

namespace {

constexpr METRIC_SAMPLE samples[] = {
    {"vfs.file.size", "/etc/passwd"},
    {"vfs.file.time", "/etc/passwd,modify"},
    {"vfs.file.exists", "/etc/passwd"},
    {"vfs.file.contents", "/etc/passwd"},
    {"vfs.file.regexp", "/etc/passwd,root"},
    {"vfs.file.regmatch", "/etc/passwd,root"},
    {"vfs.file.md5sum", "/etc/passwd"},
    {"vfs.file.cksum", "/etc/passwd"},
    {"vfs.fs.size", "/,free"},
    {"net.if.in", "lo,bytes"},
    {"net.if.out", "lo,bytes"},
    {"net.if.total", "lo,bytes"},
    // The agent itself is always there to be counted.
    {"proc.num", "yelvan_vadido"},
    {"proc_info", "yelvan_vadido"},
};

}  // namespace

std::span<const METRIC_SAMPLE> platform_sample_params() { return samples; }
