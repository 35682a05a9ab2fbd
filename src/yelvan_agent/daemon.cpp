// The running agent: start-up, the thread table, the stop request and the orderly stop.
// The stop state below is shared by every thread; its mutex guards the wake-up conditions, and a
// second mutex serialises the start-up against release_agent_resources, which the service control
// handler may run in its own thread.
#include "yelvan_agent/daemon.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "yelvan_agent/active/active.h"
#include "yelvan_agent/active/active_loop.h"
#include "yelvan_agent/config.h"
#include "yelvan_agent/eventlog/eventlog_api.h"
#include "yelvan_agent/listener.h"
#include "yelvan_agent/logfiles/logrt.h"
#include "yelvan_agent/stats.h"
#include "yelvan_agent/stop_signal.h"
#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnexec/execute.h"
#include "yvnlog/log.h"
#include "yvnperfstat/perfstat.h"
#include "yvnsysinfo/sysinfo.h"

std::atomic<int> agent_running{1};

namespace {

// What the main thread's wait reports when the table has an empty entry (a thread that could not
// be created): the wait could not even begin.
constexpr unsigned long WAIT_FAILED_CODE = 0xFFFFFFFF;

// How long release_agent_resources lets the workers end by themselves.
constexpr auto GRACE_WAIT = std::chrono::milliseconds(1000);

struct STOP_STATE {
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by `mutex`.
  int stop_signal = 0;
  int first_ended = -1;  // thread_number of the first worker that ended
  bool missing_thread = false;

  // Guarded by `release_mutex`.
  std::mutex release_mutex;
  bool table_exists = false;
  std::vector<std::unique_ptr<AGENT_THREAD>> table;
  TCP_SOCKET listen_sock;
  bool resources_released = false;
};

// Never destroyed: when a thread ends the process with exit() while others still run (or wait
// here, like the service's main thread), no worker's std::thread or lock may go away under them.
STOP_STATE& stop_state() {
  static STOP_STATE& state = *std::make_unique<STOP_STATE>().release();
  return state;
}

void thread_body(THREAD_FUNC func, std::unique_ptr<THREAD_ARGS> args, AGENT_THREAD* self) {
  unsigned long code = 0;
  try {
    code = static_cast<unsigned long>(func(std::move(args)));
  } catch (const std::exception& e) {
    yvn_log(LOG_LEVEL_CRITICAL, "agent #%d ended by an unexpected error: %s", self->thread_number,
            e.what());
    code = 1;
  } catch (...) {
    yvn_log(LOG_LEVEL_CRITICAL, "agent #%d ended by an unexpected error", self->thread_number);
    code = 1;
  }
  STOP_STATE& st = stop_state();
  {
    std::lock_guard lock(st.mutex);
    self->exit_code = code;
    self->ended = 1;
    if (st.first_ended < 0) st.first_ended = self->thread_number;
  }
  st.wake.notify_all();
}

// Handed to the platform's signal watcher: only records the signal for the main thread.
void on_stop_signal(int sig) {
  STOP_STATE& st = stop_state();
  {
    std::lock_guard lock(st.mutex);
    if (0 == st.stop_signal) st.stop_signal = sig;
  }
  st.wake.notify_all();
}

[[noreturn]] void something_impossible(const char* file, int line) {
  yvn_error("ERROR [file:%s,line:%d] Something impossible has just happened.", file, line);
  yvn_on_exit();
}

// Step 11: a stop is under way in another thread (the service control handler), which normally
// ends the process meanwhile.
[[noreturn]] void wait_for_stop_elsewhere() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  something_impossible(__FILE__, __LINE__);
}

void start_workers(STOP_STATE& st) {
  const AGENT_CONFIG& c = agent_config;
  st.table.clear();
  st.table_exists = true;
  auto add = [&st](THREAD_FUNC func, int thread_number, int kind_number,
                   decltype(THREAD_ARGS::payload) payload) {
    auto args = std::make_unique<THREAD_ARGS>();
    args->thread_number = thread_number;
    args->kind_number = kind_number;
    args->payload = payload;
    st.table.push_back(start_thread(func, std::move(args)));
    if (!st.table.back()) {
      std::lock_guard lock(st.mutex);
      st.missing_thread = true;
    }
  };
  active_readers().open_eventlog_reader = open_system_eventlog_reader;
  active_readers().process_logrt = process_logrt;
  add(collector_thread, 0, 1, std::monostate{});
  for (int i = 1; i <= c.start_agents; i++) add(listener_thread, i, i, &st.listen_sock);
  int j = 1;
  for (const ACTIVE_SERVER& server : c.active_servers) {
    add(active_checks_thread, c.start_agents + j, j, &server);
    j++;
  }
}

}  // namespace

void request_agent_stop() {
  agent_running = 0;
  // Running commands would hold their callers up to Timeout: they are ended now, and their
  // callers finish as after a time-out.
  yvn_execute_end_all();
  STOP_STATE& st = stop_state();
  // Taking the mutex orders the store before any waiter's next look at the flag, so no waiter
  // can miss the wake-up between checking and sleeping.
  { std::lock_guard lock(st.mutex); }
  st.wake.notify_all();
}

int agent_sleep(int ms) {
  STOP_STATE& st = stop_state();
  std::unique_lock lock(st.mutex);
  st.wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return 1 != agent_running; });
  return 1 == agent_running ? 1 : 0;
}

void set_status_title(const char*, ...) {}

std::unique_ptr<AGENT_THREAD> start_thread(THREAD_FUNC func, std::unique_ptr<THREAD_ARGS> args) {
  auto thread = std::make_unique<AGENT_THREAD>();
  thread->thread_number = args ? args->thread_number : 0;
  try {
    thread->thread = std::thread(thread_body, func, std::move(args), thread.get());
  } catch (const std::system_error& e) {
    yvn_error("failed to create a thread: %s", errno_text(e.code().value()));
    return nullptr;
  }
  return thread;
}

unsigned long wait_thread(std::unique_ptr<AGENT_THREAD>& thread) {
  if (!thread) return 0;
  unsigned long code = 0;
  if (thread->thread.get_id() == std::this_thread::get_id()) {
    // A worker cannot wait for itself; let it go on to its end instead.
    yvn_error("Error on thread waiting. [%s]",
              errno_text(static_cast<int>(std::errc::resource_deadlock_would_occur)));
    thread->thread.detach();
    (void)thread.release();  // the detached thread still writes to its record when it ends
    return 0;
  }
  try {
    thread->thread.join();
    code = thread->exit_code;
  } catch (const std::system_error& e) {
    yvn_error("Error on thread waiting. [%s]", errno_text(e.code().value()));
    if (thread->thread.joinable()) thread->thread.detach();
    (void)thread.release();
    return 0;
  }
  thread.reset();
  return code;
}

void run_agent() {
  STOP_STATE& st = stop_state();
  // Before anything else, so that every thread started later leaves the stop signals to the
  // watcher; a request during start-up is answered once start-up is complete.
  install_signal_handlers(on_stop_signal);

  std::unique_lock startup(st.release_mutex);
  if (1 != agent_running || st.resources_released) {
    // The service was stopped before it got here.
    startup.unlock();
    wait_for_stop_elsewhere();
  }

  const AGENT_CONFIG& c = agent_config;
  if (c.log_file && !c.log_file->empty())
    open_log(LOG_TYPE_FILE, c.debug_level, c.log_file->c_str(), c.log_file_size);
  else
    open_log(LOG_TYPE_EVENTLOG, c.debug_level, nullptr, c.log_file_size);

  yvn_log(LOG_LEVEL_ALWAYS, "Starting Yelvan Agent [%s]. Yelvan %s (revision %s).",
          c.hostname ? c.hostname->c_str() : "", YVN_VERSION, YVN_REVISION);
  yvn_log(LOG_LEVEL_ALWAYS, "using configuration file: %s", config_file.c_str());

  // Each passive connection waiting for its request holds a descriptor, and the listeners size
  // their share by the limit: as many as the system allows.
  if (const long limit = net_raise_descriptor_limit(); limit >= 0) {
    yvn_log(LOG_LEVEL_DEBUG, "open descriptors allowed: %ld", limit);
  }

  if (0 != c.start_agents) {
    std::optional<std::string_view> listen_ip;
    if (c.listen_ip) listen_ip = *c.listen_ip;
    if (FAIL == yvn_tcp_listen(st.listen_sock, listen_ip, static_cast<uint16_t>(c.listen_port))) {
      yvn_log(LOG_LEVEL_CRITICAL, "listener failed: %s", yvn_tcp_last_error());
      exit(1);
    }
  }

  init_collector_data();
  // A host whose counter registry is broken still gets every other item: without its query the
  // collector is not started (the failure is logged), and the counter items say so.
  init_perf_collector(1);
  register_config_lines();

  start_workers(st);
  startup.unlock();

  unsigned long code = 0;
  int sig = 0;
  {
    std::unique_lock lock(st.mutex);
    st.wake.wait(lock,
                 [&st] { return 0 != st.stop_signal || st.first_ended >= 0 || st.missing_thread; });
    sig = st.stop_signal;
    code = st.missing_thread || st.first_ended < 0 ? WAIT_FAILED_CODE
                                                   : static_cast<unsigned long>(st.first_ended);
  }
  if (0 != sig) handle_stop_signal(sig);

  if (1 == agent_running) {
    yvn_log(LOG_LEVEL_CRITICAL, "One thread has terminated unexpectedly (code:%lu). Exiting ...",
            code);
    yvn_error("ERROR [file:%s,line:%d] Something impossible has just happened.", __FILE__,
              __LINE__);
    request_agent_stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    yvn_on_exit();
  }
  wait_for_stop_elsewhere();
}

void handle_stop_signal(int sig) {
  if (sig != SIGINT && sig != SIGTERM) return;
  request_agent_stop();
  yvn_log(LOG_LEVEL_ALWAYS, "Got signal. Exiting ...");
  yvn_on_exit();
}

void release_agent_resources() {
  STOP_STATE& st = stop_state();
  std::lock_guard release(st.release_mutex);
  if (st.table_exists) {
    {
      std::unique_lock lock(st.mutex);
      st.wake.wait_for(lock, GRACE_WAIT, [&st] {
        for (const auto& thread : st.table) {
          if (thread && 0 == thread->ended) return false;
        }
        return true;
      });
    }
    // Workers are never ended where they stand (that would skip their destructors and could
    // leave locks held): they are woken and leave their loops by themselves, and a listener
    // waiting on a silent peer gives up that request within a quarter of a second.
    request_agent_stop();
    interrupt_listeners();
    for (auto& thread : st.table) wait_thread(thread);
    st.table.clear();
    st.table_exists = false;
  }
  remove_signal_handlers();

  yvn_log(LOG_LEVEL_ALWAYS, "Yelvan Agent stopped. Yelvan %s (revision %s).", YVN_VERSION,
          YVN_REVISION);
  if (st.resources_released) return;
  st.resources_released = true;
  close_log();
  yvn_tcp_close(st.listen_sock);
  st.listen_sock = TCP_SOCKET();
  free_metric_list();
  free_aliases();
  free_collector_data();
  uninit_perf_collector();
}

void yvn_on_exit() {
  yvn_log(LOG_LEVEL_DEBUG, "yvn_on_exit() called");
  release_agent_resources();
  exit(0);
}
