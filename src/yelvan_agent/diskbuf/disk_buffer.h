// The disk value buffer of one active server: a file of value records in the order they were
// taken, from which uploads take the oldest values and the server's answers remove them. Owned
// and used by one active-checks thread; nothing is locked.
//
// What reaches the disk when: a value is added to a batch in memory and written to the file when
// the batch holds 64 KiB, before an upload, and at every tick (once a second), which then also
// flushes the file to the disk (fdatasync, FlushFileBuffers) when anything changed since the last
// flush. A crash of the process loses the values of the batch not yet written (at most about a
// second of values; log and event log values among them are read again, since the progress they
// carried was never stored); a power cut can lose in addition what was written since the last
// flush, so at most about two seconds of values, and can bring back the values of the uploads
// answered in the last second, which are then sent again.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "yelvan_agent/diskbuf/disk_buffer_format.h"
#include "yelvan_agent/diskbuf/disk_buffer_os.h"

// Log reading progress carried by a value.
struct DISK_PROGRESS {
  uint64_t lastlogsize = 0;
  int32_t mtime = 0;
};

enum DISK_APPEND {
  DISK_APPEND_STORED,
  // Not persistent, and no room even once older values that are not persistent are dropped: the
  // value is dropped itself (counted with the dropped ones).
  DISK_APPEND_DROPPED,
  // Persistent, and no room without dropping persistent values: refused, nothing stored.
  DISK_APPEND_REFUSED,
  // The disk failed; the buffer is closed (the value is not among take_memory_values).
  DISK_APPEND_FAILED,
};

// Figures of the buffer, for tests and benchmarks.
struct DISK_BUFFER_STATS {
  uint64_t file_size = 0;    // with the batch not yet written
  uint64_t live_bytes = 0;   // records of values not yet delivered
  uint64_t compactions = 0;  // rewrites of the file since it was opened
  uint64_t syncs = 0;        // flushes to the disk since it was opened
};

// How many values, and how many bytes of records, a part of the file holds.
struct DISK_VALUE_COUNTS {
  uint64_t values = 0;
  uint64_t persistent = 0;
  uint64_t bytes = 0;
  uint64_t np_bytes = 0;  // of values that are not persistent

  void add(unsigned char is_persistent, uint64_t size) {
    values++;
    bytes += size;
    if (0 != is_persistent) {
      persistent++;
    } else {
      np_bytes += size;
    }
  }
  void remove(const DISK_VALUE_COUNTS& part) {
    values -= part.values;
    persistent -= part.persistent;
    bytes -= part.bytes;
    np_bytes -= part.np_bytes;
  }
};

class DISK_BUFFER {
 public:
  explicit DISK_BUFFER(DBUF_FILE_SYSTEM& files = dbuf_system_files());
  // Writes and flushes what is held, then closes.
  ~DISK_BUFFER();
  DISK_BUFFER(const DISK_BUFFER&) = delete;
  DISK_BUFFER& operator=(const DISK_BUFFER&) = delete;

  // Opens or creates `path` and loads the values it holds. A damaged or incomplete end is cut off
  // after one warning; everything before it is kept. `max_bytes` bounds the file; up to
  // `memory_values` of the newest values are also kept in memory, so that uploads in step with
  // the checks never read the file. SUCCEED, or FAIL after a warning (the file of another
  // program, of an unknown version, in use by another process, or a failing disk); the buffer
  // then stays closed and the file untouched.
  int open(const std::string& path, uint64_t max_bytes, size_t memory_values);
  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  // Adds a value after all others. When the file has no room, records of delivered values are
  // removed first, then the oldest values that are not persistent are dropped; persistent values
  // are never dropped.
  DISK_APPEND append(const BUFFERED_VALUE& value);

  // The oldest values held, up to `max`, into *batch (emptied first). SUCCEED (the batch may be
  // empty), or FAIL when the disk failed (the buffer is then closed).
  int next_batch(size_t max, std::vector<BUFFERED_VALUE>* batch);
  // Removes the values of the last next_batch: the server has answered the upload that carried
  // them. No append may come between the two. SUCCEED, or FAIL when the disk failed.
  int acknowledge_batch();

  // Once a second: writes the batch, flushes the file when anything changed, and reports the
  // values dropped since the last report (a warning at most once a minute). `now` is seconds of a
  // steady clock.
  void tick(int now);
  // Writes the batch and flushes the file now. SUCCEED, or FAIL when the disk failed.
  int flush();

  uint64_t count() const { return live_.values; }
  uint64_t persistent_count() const { return live_.persistent; }
  // True after a persistent value was refused, until an upload made room.
  bool persistent_blocked() const { return persistent_blocked_; }
  DISK_BUFFER_STATS stats() const;

  // The progress of the newest persistent value of `key` found at open, handed out once.
  std::optional<DISK_PROGRESS> take_progress(std::string_view key);
  // After a failure: the newest values that were kept in memory, oldest first.
  std::vector<BUFFERED_VALUE> take_memory_values();

 private:
  struct CACHED {
    BUFFERED_VALUE value;
    uint64_t seq;
    uint64_t offset;
    uint32_t size;
  };

  int load();
  int start_new_file();
  int write_pending();
  int compact(uint64_t drop_bytes);
  int copy_live_records(DBUF_FILE& to, uint64_t drop_bytes, uint64_t* written);
  DISK_APPEND no_room(unsigned char persistent);
  int fail_disk(const char* what, const std::string& error);
  void report_dropped(int now);

  DBUF_FILE_SYSTEM& files_;
  std::unique_ptr<DBUF_FILE> file_;
  std::string path_;
  uint64_t max_bytes_ = 0;
  size_t memory_values_ = 0;

  uint64_t file_end_ = 0;     // where the next record goes (the batch included)
  uint64_t written_end_ = 0;  // end of what was written to the file
  uint64_t head_offset_ = 0;  // first record that may hold a value not yet delivered
  DISK_VALUE_COUNTS live_;    // values not yet delivered
  uint64_t next_seq_ = 1;
  std::string pending_;
  bool dirty_ = false;        // written or truncated since the last flush
  std::deque<CACHED> cache_;  // the newest values held, always the last ones of the file

  bool batch_valid_ = false;
  DISK_VALUE_COUNTS batch_;
  uint64_t batch_last_seq_ = 0, batch_end_ = 0;

  bool persistent_blocked_ = false;
  uint64_t dropped_unreported_ = 0;
  int last_drop_report_ = 0;
  bool drop_reported_ = false;
  std::unordered_map<std::string, DISK_PROGRESS> progress_;
  std::vector<BUFFERED_VALUE> memory_values_left_;
  uint64_t compactions_ = 0, syncs_ = 0;
};
