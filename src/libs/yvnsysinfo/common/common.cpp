// The common metric table (items that do not depend on the operating system's performance
// interfaces), the simple-check table and the stubs of the log items.
#include "yvnsysinfo/metric_tables.h"

namespace {

// Binds item keys to their handlers in two constant tables and hands each table out as a span,
// which stays valid for the whole run because the arrays have static storage. A row holds the key,
// its flags, the handler and a parameter text. P is the flag value of the rows that come with such
// a text; system.users.num has 0 and a null pointer instead. The three log handlers all end in
// only_as_active_check, so they fail in the same way whatever the request holds.
constexpr unsigned P = METRIC_FLAG_PARAMS;

// The keys net.tcp.dns and net.tcp.dns.query name the same handlers as net.dns and net.dns.record,
// so a change to one of these handlers changes two keys.
constexpr METRIC_ROW common_metrics[] = {
    {"system.localtime", P, metric_system_localtime, "utc"},
    {"system.run", P, metric_system_run, "echo test"},
    {"web.page.get", P, metric_web_page_get, "localhost,,80"},
    {"web.page.perf", P, metric_web_page_perf, "localhost,,80"},
    {"web.page.regexp", P, metric_web_page_regexp, "localhost,,80,OK"},
    {"vfs.file.size", P, metric_vfs_file_size, "c:\\windows\\win.ini"},
    {"vfs.file.time", P, metric_vfs_file_time, "c:\\windows\\win.ini,modify"},
    {"vfs.file.exists", P, metric_vfs_file_exists, "c:\\windows\\win.ini"},
    {"vfs.file.contents", P, metric_vfs_file_contents, "c:\\windows\\win.ini"},
    {"vfs.file.regexp", P, metric_vfs_file_regexp, "c:\\windows\\win.ini,fonts"},
    {"vfs.file.regmatch", P, metric_vfs_file_regmatch, "c:\\windows\\win.ini,fonts"},
    {"vfs.file.md5sum", P, metric_vfs_file_md5sum, "c:\\windows\\win.ini"},
    {"vfs.file.cksum", P, metric_vfs_file_cksum, "c:\\windows\\win.ini"},
    {"net.dns", P, metric_net_dns, ",example.com"},
    {"net.dns.record", P, metric_net_dns_record, ",example.com"},
    {"net.tcp.dns", P, metric_net_dns, ",example.com"},
    {"net.tcp.dns.query", P, metric_net_dns_record, ",example.com"},
    {"net.tcp.port", P, metric_net_tcp_port, ",80"},
    {"system.users.num", 0, metric_system_users_num, nullptr},
    // The active checks read these themselves; the rows make them known keys.
    {"log", P, metric_log, "logfile"},
    {"logrt", P, metric_logrt, "logfile"},
    {"eventlog", P, metric_eventlog, "system"},
};

constexpr METRIC_ROW simple_metrics[] = {
    {"net.tcp.service", P, metric_net_tcp_service, "ssh,127.0.0.1,22"},
    {"net.tcp.service.perf", P, metric_net_tcp_service_perf, "ssh,127.0.0.1,22"},
};

// Returns the failure status itself, so a handler can pass it straight on; the message tells why a
// known key gave no value.
int only_as_active_check(ITEM_RESULT& result) {
  result_set_message(&result, "Accessible only as active check!");
  return METRIC_FAIL;
}

}  // namespace

std::span<const METRIC_ROW> common_metric_table() { return common_metrics; }
std::span<const METRIC_ROW> simple_metric_table() { return simple_metrics; }

int metric_log(const ITEM_REQUEST&, ITEM_RESULT& result) { return only_as_active_check(result); }
int metric_logrt(const ITEM_REQUEST&, ITEM_RESULT& result) { return only_as_active_check(result); }
int metric_eventlog(const ITEM_REQUEST&, ITEM_RESULT& result) {
  return only_as_active_check(result);
}
