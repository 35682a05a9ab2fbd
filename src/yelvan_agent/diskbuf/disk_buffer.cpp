// The disk value buffer: loading with the damaged end cut, appending in batches, removal of what
// was delivered, and the rewrite of the file that frees the room of delivered and dropped values.
#include "yelvan_agent/diskbuf/disk_buffer.h"

#include <algorithm>
#include <cinttypes>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"

namespace {

// The batch in memory is written once it holds this much.
constexpr size_t WRITE_BATCH = 64 * 1024;
// Files are read in pieces of this size (a longer record gets a piece of its own size).
constexpr size_t READ_PIECE = 1024 * 1024;
// Dropped values are reported at most this often, in seconds.
constexpr int DROP_REPORT_PERIOD = 60;
// A rewrite that has to drop values frees at least this part of the file, so that the next one
// is not due at the next value.
constexpr uint64_t DROP_SLACK_DIVISOR = 8;

// The span only points into the text, so the string behind it must outlive its use;
// copy_live_records keeps the header in a named variable for this reason.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// READ_BAD and READ_IO_ERROR are kept apart because load cuts the file at a bad record, but gives
// up without changing the file when a read fails.
enum READ_STATUS { READ_RECORD, READ_END, READ_BAD, READ_IO_ERROR };

// Walks the records of a file from an offset to an end, reading it in pieces.
class RECORD_READER {
 public:
  // The offset must be the start of a record, since nothing in the format is searched for; bytes
  // at or after the end are never read, even if the file is longer.
  RECORD_READER(DBUF_FILE& file, uint64_t offset, uint64_t end)
      : file_(file), end_(end), buf_offset_(offset) {}

  // READ_RECORD with *record (valid until the next call) at *offset; READ_END; READ_BAD with
  // *reason (a short or damaged record at *offset); READ_IO_ERROR with *error.
  READ_STATUS next(DBUF_RECORD_VIEW* record, uint64_t* offset, const char** reason,
                   std::string* error) {
    *offset = buf_offset_ + pos_;
    // The frame is fetched first, because the full size of the record can only be worked out from
    // it; the second fill then brings in the rest. Near the end either call may deliver less than
    // asked, and dbuf_read_record then judges what is there.
    if (!fill(DBUF_FRAME_SIZE, error)) return READ_IO_ERROR;
    size_t needs = dbuf_record_needs(available());
    if (needs > DBUF_FRAME_SIZE && !fill(needs, error)) return READ_IO_ERROR;
    const DBUF_READ rc = dbuf_read_record(available(), record, reason);
    if (DBUF_READ_END == rc) return READ_END;
    if (DBUF_READ_OK != rc) return READ_BAD;
    // The position moves only past a good record, so after READ_BAD the reader still stands at the
    // failing one and *offset names it.
    pos_ += record->size;
    return READ_RECORD;
  }

 private:
  // The buffer may be larger than its valid part, so the view ends at len_ and not at the size of
  // the vector.
  std::span<const unsigned char> available() const {
    return std::span<const unsigned char>(buf_).subspan(pos_, len_ - pos_);
  }

  // Makes `need` bytes available, or all that remain before the end.
  bool fill(size_t need, std::string* error) {
    if (len_ - pos_ >= need) return true;
    // The unread rest moves to the front and buf_offset_ advances by the same amount, so
    // buf_offset_ + pos_ still names the same place in the file. This shift is what invalidates
    // the record view handed out before. With pos_ 1048000, len_ 1048576 and much of the file
    // left, 576 bytes move down and the next read asks for 1048000.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    len_ -= pos_;
    buf_offset_ += pos_;
    pos_ = 0;
    const uint64_t file_left = end_ - (buf_offset_ + len_);
    // A small file gets a small piece.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(READ_PIECE, len_ + file_left));
    // Never more than the file holds: a damaged size must not cost memory.
    const size_t size = static_cast<size_t>(
        std::min<uint64_t>(std::max(need, piece), static_cast<uint64_t>(len_) + file_left));
    if (buf_.size() < size) buf_.resize(size);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - len_, file_left));
    size_t got = 0;
    if (want > 0 &&
        SUCCEED != file_.read_at(buf_offset_ + len_, buf_.data() + len_, want, &got, error)) {
      return false;
    }
    // A short read still counts as success here: len_ grows by what arrived, and the caller finds
    // out that the record is incomplete.
    len_ += got;
    return true;
  }

  DBUF_FILE& file_;
  uint64_t end_;
  uint64_t buf_offset_;  // file offset of buf_[0]
  std::vector<unsigned char> buf_;
  size_t len_ = 0;
  size_t pos_ = 0;
};

// Writes a file from its start in large pieces.
class RECORD_WRITER {
 public:
  explicit RECORD_WRITER(DBUF_FILE& file) : file_(file) {}
  bool add(std::span<const unsigned char> bytes, std::string* error) {
    buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return buf_.size() < READ_PIECE || flush(error);
  }
  bool flush(std::string* error) {
    if (buf_.empty()) return true;
    if (SUCCEED != file_.write_at(offset_, buf_.data(), buf_.size(), error)) return false;
    offset_ += buf_.size();
    buf_.clear();
    return true;
  }
  uint64_t end() const { return offset_ + buf_.size(); }

 private:
  DBUF_FILE& file_;
  std::string buf_;
  uint64_t offset_ = 0;
};

}  // namespace

DISK_BUFFER::DISK_BUFFER(DBUF_FILE_SYSTEM& files) : files_(files) {}

DISK_BUFFER::~DISK_BUFFER() {
  if (is_open()) flush();
}

// Every disk failure after a successful load ends here. The cached values move to
// memory_values_left_ for take_memory_values, and dropping file_ makes is_open false, so later
// calls turn away early. It returns FAIL so that callers can pass the result straight on. The
// count of unreported drops survives, and tick still reports it.
int DISK_BUFFER::fail_disk(const char* what, const std::string& error) {
  yvn_log(LOG_LEVEL_WARNING,
          "disk buffer \"%s\": cannot %s: %s; values are kept in memory only from now on",
          path_.c_str(), what, error.c_str());
  memory_values_left_.clear();
  for (CACHED& c : cache_) memory_values_left_.push_back(std::move(c.value));
  cache_.clear();
  pending_.clear();
  file_.reset();
  batch_valid_ = false;
  live_ = DISK_VALUE_COUNTS{};
  return FAIL;
}

int DISK_BUFFER::open(const std::string& path, uint64_t max_bytes, size_t memory_values) {
  path_ = path;
  // The lower bound keeps max_bytes_ - DBUF_HEADER_SIZE, used in append, from wrapping below zero.
  max_bytes_ = std::max<uint64_t>(max_bytes, DBUF_HEADER_SIZE + 1);
  memory_values_ = memory_values;
  std::string error;
  // A rewrite that was cut short leaves its new file behind; the old one is still whole.
  if (SUCCEED != files_.remove(path_ + ".tmp", &error)) {
    yvn_log(LOG_LEVEL_DEBUG, "disk buffer \"%s\": cannot remove the unfinished rewrite: %s",
            path_.c_str(), error.c_str());
  }
  std::unique_ptr<DBUF_FILE> file;
  const DBUF_OPEN rc = files_.open(path_, false, &file, &error);
  if (DBUF_OPEN_IN_USE == rc) {
    yvn_log(LOG_LEVEL_WARNING,
            "disk buffer \"%s\" is in use by another process; values are kept in memory only",
            path_.c_str());
    return FAIL;
  }
  if (DBUF_OPEN_OK != rc) {
    yvn_log(LOG_LEVEL_WARNING, "cannot open disk buffer \"%s\": %s; values are kept in memory only",
            path_.c_str(), error.c_str());
    return FAIL;
  }
  file_ = std::move(file);
  // No value is cached yet at this point, so closing the file is enough and fail_disk is not
  // needed; load has already logged the reason.
  if (SUCCEED != load()) {
    file_.reset();
    return FAIL;
  }
  return SUCCEED;
}

// Used for an empty file and for one whose header is damaged. The header is synced at once, and
// all three positions then stand right behind it, which means no records and nothing pending.
int DISK_BUFFER::start_new_file() {
  std::string error;
  const std::string header = dbuf_header();
  if (SUCCEED != file_->truncate(0, &error) ||
      SUCCEED != file_->write_at(0, header.data(), header.size(), &error) ||
      SUCCEED != file_->sync(&error)) {
    yvn_log(LOG_LEVEL_WARNING,
            "cannot start disk buffer \"%s\": %s; values are kept in memory only", path_.c_str(),
            error.c_str());
    return FAIL;
  }
  file_end_ = written_end_ = head_offset_ = DBUF_HEADER_SIZE;
  return SUCCEED;
}

// Reads the file twice: the first pass finds where the good records end and the last acknowledged
// number, the second counts only values above that number. Two passes are needed because an
// acknowledgement stands behind the values it covers.
int DISK_BUFFER::load() {
  std::string error;
  uint64_t size = 0;
  unsigned char header[DBUF_HEADER_SIZE];
  size_t got = 0;
  if (SUCCEED != file_->size(&size, &error) ||
      SUCCEED != file_->read_at(0, header, sizeof(header), &got, &error)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot read disk buffer \"%s\": %s; values are kept in memory only",
            path_.c_str(), error.c_str());
    return FAIL;
  }
  if (0 == size) return start_new_file();
  uint32_t version = 0;
  switch (dbuf_check_header(std::span<const unsigned char>(header, got), &version)) {
    case DBUF_HEADER_OK:
      break;
    case DBUF_HEADER_NOT_OURS:
      yvn_log(LOG_LEVEL_WARNING,
              "\"%s\" is not a disk buffer of this agent: it is left as it is and values are "
              "kept in memory only",
              path_.c_str());
      return FAIL;
    case DBUF_HEADER_VERSION:
      yvn_log(LOG_LEVEL_WARNING,
              "disk buffer \"%s\" has the format version %u, which this agent does not know: it "
              "is left as it is and values are kept in memory only",
              path_.c_str(), version);
      return FAIL;
    case DBUF_HEADER_DAMAGED:
      yvn_log(LOG_LEVEL_WARNING,
              "disk buffer \"%s\": damaged header, %" PRIu64 " bytes from offset 0 cut",
              path_.c_str(), size);
      return start_new_file();
  }

  // First pass: the checksums and the order of every record, up to the first that fails.
  RECORD_READER reader(*file_, DBUF_HEADER_SIZE, size);
  DBUF_RECORD_VIEW record;
  uint64_t offset = 0, good_end = DBUF_HEADER_SIZE, last_seq = 0, acked = 0;
  const char* reason = nullptr;
  for (;;) {
    const READ_STATUS rc = reader.next(&record, &offset, &reason, &error);
    if (READ_IO_ERROR == rc) {
      yvn_log(LOG_LEVEL_WARNING,
              "cannot read disk buffer \"%s\": %s; values are kept in memory only", path_.c_str(),
              error.c_str());
      return FAIL;
    }
    if (READ_END == rc || READ_BAD == rc) break;
    if (DBUF_RECORD_VALUE == record.type) {
      // Value numbers must rise but may have gaps, since a rewrite can leave values out. The start
      // value 0 of last_seq also rules out the number 0.
      if (record.seq <= last_seq) {
        reason = "sequence number out of order";
        break;
      }
      last_seq = record.seq;
    } else {
      // An acknowledgement can only cover values that stand before it and cannot go back behind an
      // earlier one. After values 1, 2, 3 and acknowledgement 2, an acknowledgement of 3 is
      // accepted, while 1 or 4 ends the good part.
      if (record.seq > last_seq || record.seq < acked) {
        reason = "acknowledgement out of order";
        break;
      }
      acked = record.seq;
    }
    good_end = offset + record.size;
    reason = nullptr;
  }
  if (good_end < size) {
    yvn_log(LOG_LEVEL_WARNING,
            "disk buffer \"%s\": %" PRIu64
            " bytes of damaged or incomplete records from offset %" PRIu64
            " cut (%s); the records before them are kept",
            path_.c_str(), size - good_end, good_end, reason != nullptr ? reason : "damaged");
    if (SUCCEED != file_->truncate(good_end, &error) || SUCCEED != file_->sync(&error)) {
      yvn_log(LOG_LEVEL_WARNING,
              "cannot cut disk buffer \"%s\": %s; values are kept in memory only", path_.c_str(),
              error.c_str());
      return FAIL;
    }
  }

  // Second pass: what is still to be delivered, and the newest progress of each log item.
  file_end_ = written_end_ = head_offset_ = good_end;
  RECORD_READER values(*file_, DBUF_HEADER_SIZE, good_end);
  while (READ_RECORD == values.next(&record, &offset, &reason, &error)) {
    // For values 1, 2, 3, an acknowledgement of 2 and then value 4, only 3 and 4 are counted, and
    // the head is the offset of 3.
    if (DBUF_RECORD_VALUE != record.type || record.seq <= acked) continue;
    if (0 == live_.values) head_offset_ = offset;
    unsigned char persistent = 0;
    std::string_view key;
    DISK_PROGRESS progress;
    dbuf_peek_value(record.body, &persistent, &key, &progress.lastlogsize, &progress.mtime);
    live_.add(persistent, record.size);
    // Records come in file order, so a later value of the same key overwrites the earlier
    // progress. The key is copied because the view points into the reader's buffer.
    if (0 != persistent && 0 != progress.lastlogsize) progress_[std::string(key)] = progress;
  }
  // Numbering goes on after the highest number found, so new records keep the rising order that
  // the first pass checks. A file without values starts again at 1.
  next_seq_ = last_seq + 1;
  if (live_.values > 0) {
    yvn_log(LOG_LEVEL_WARNING,
            "disk buffer \"%s\": %" PRIu64 " values (%" PRIu64
            " persistent) left from the last run are sent first",
            path_.c_str(), live_.values, live_.persistent);
  }
  return SUCCEED;
}

// pending_ holds exactly the bytes between written_end_ and file_end_, so writing it at
// written_end_ puts each record at the offset that append noted for it. The data is not yet
// synced; dirty_ leaves that to flush.
int DISK_BUFFER::write_pending() {
  if (pending_.empty()) return SUCCEED;
  std::string error;
  if (SUCCEED != file_->write_at(written_end_, pending_.data(), pending_.size(), &error)) {
    return fail_disk("write", error);
  }
  written_end_ += pending_.size();
  pending_.clear();
  dirty_ = true;
  return SUCCEED;
}

int DISK_BUFFER::flush() {
  if (!is_open()) return FAIL;
  if (SUCCEED != write_pending()) return FAIL;
  // A truncation also sets dirty_, so there can be something to sync even when no bytes were
  // pending.
  if (!dirty_) return SUCCEED;
  std::string error;
  if (SUCCEED != file_->sync(&error)) return fail_disk("flush", error);
  dirty_ = false;
  syncs_++;
  return SUCCEED;
}

void DISK_BUFFER::report_dropped(int now) {
  if (0 == dropped_unreported_) return;
  // drop_reported_ lets the first report through whatever the clock shows. After a report at 100,
  // further drops add up until the first tick at 160 or later.
  if (drop_reported_ && now - last_drop_report_ < DROP_REPORT_PERIOD) return;
  yvn_log(LOG_LEVEL_WARNING,
          "disk buffer \"%s\" is full: %" PRIu64
          " of the oldest values that are not persistent "
          "dropped",
          path_.c_str(), dropped_unreported_);
  dropped_unreported_ = 0;
  last_drop_report_ = now;
  drop_reported_ = true;
}

void DISK_BUFFER::tick(int now) {
  if (is_open()) flush();
  // Runs even when the buffer is closed or the flush has just failed, so drops counted earlier are
  // still logged.
  report_dropped(now);
}

// Decides the fate of a value for which even a rewrite would not make room. The blocked flag set
// for a persistent value stays until acknowledge_batch removes a batch.
DISK_APPEND DISK_BUFFER::no_room(unsigned char persistent) {
  if (0 != persistent) {
    persistent_blocked_ = true;
    return DISK_APPEND_REFUSED;
  }
  dropped_unreported_++;
  return DISK_APPEND_DROPPED;
}

DISK_APPEND DISK_BUFFER::append(const BUFFERED_VALUE& value) {
  if (!is_open()) return DISK_APPEND_FAILED;
  const uint64_t size = dbuf_value_record_size(value);
  if (file_end_ + size > max_bytes_) {
    // This is the size the file would have with undelivered values only, without delivered values
    // and acknowledgement records.
    const uint64_t live_end = DBUF_HEADER_SIZE + live_.bytes;
    // Room comes from the records of delivered values, then from values that are not
    // persistent; a value that does not fit even so is not worth a rewrite.
    if (size > max_bytes_ - DBUF_HEADER_SIZE || live_end - live_.np_bytes + size > max_bytes_) {
      return no_room(value.persistent);
    }
    // After the rewrite the file should end at or below this mark, which leaves room for the new
    // value and at least an eighth of the limit. With a limit of 8000, a live end of 7600 and a
    // value of 300, the mark is 7000 and 600 bytes are to be dropped. With a live end of 5000
    // nothing is dropped and only delivered records go. The check above ensures that size is below
    // the limit, so the subtraction cannot wrap.
    const uint64_t target_end = max_bytes_ - std::max(max_bytes_ / DROP_SLACK_DIVISOR, size);
    const uint64_t drop = live_end > target_end ? live_end - target_end : 0;
    // The request is capped at what may be dropped at all; the check above has shown that the
    // value fits even then. A failure here comes before the value is cached, so nothing has to be
    // taken back.
    if (SUCCEED != compact(std::min(drop, live_.np_bytes))) return DISK_APPEND_FAILED;
  }
  const uint64_t seq = next_seq_++;
  dbuf_append_value_record(seq, value, &pending_);
  // The offset is taken before file_end_ advances, so it is the start of this record, which still
  // lies in pending_.
  cache_.push_back(CACHED{value, seq, file_end_, static_cast<uint32_t>(size)});
  // Adding first and trimming afterwards keeps the newest values, and with a limit of 0 the cache
  // simply stays empty.
  if (cache_.size() > memory_values_) cache_.pop_front();
  file_end_ += size;
  live_.add(value.persistent, size);
  if (pending_.size() >= WRITE_BATCH) {
    // The caller keeps this value itself when the disk fails now.
    const bool cached = !cache_.empty() && cache_.back().seq == seq;
    if (SUCCEED != write_pending()) {
      if (cached && !memory_values_left_.empty()) memory_values_left_.pop_back();
      return DISK_APPEND_FAILED;
    }
  }
  return DISK_APPEND_STORED;
}

// Copies the undelivered records in file order behind a new header, leaving out the oldest values
// that are not persistent until drop_bytes is reached. It reads only up to written_end_, so
// compact writes the pending batch first. On failure it has already called fail_disk.
int DISK_BUFFER::copy_live_records(DBUF_FILE& to, uint64_t drop_bytes, uint64_t* written) {
  std::string error;
  RECORD_WRITER writer(to);
  const std::string header = dbuf_header();
  writer.add(bytes_of(header), &error);
  RECORD_READER reader(*file_, head_offset_, written_end_);
  DBUF_RECORD_VIEW record;
  uint64_t offset = 0, dropped = 0, dropped_bytes = 0;
  const char* reason = nullptr;
  for (;;) {
    const READ_STATUS rc = reader.next(&record, &offset, &reason, &error);
    if (READ_END == rc) break;
    if (READ_IO_ERROR == rc) return fail_disk("read", error);
    if (READ_BAD == rc) {
      return fail_disk("read",
                       yvn_format("damaged record at offset %" PRIu64 " (%s)", offset, reason));
    }
    // Acknowledgements can be left out, because every value from head_offset_ on is undelivered
    // and the values they cover are not copied either.
    if (DBUF_RECORD_VALUE != record.type) continue;
    unsigned char persistent = 0;
    std::string_view key;
    DISK_PROGRESS progress;
    dbuf_peek_value(record.body, &persistent, &key, &progress.lastlogsize, &progress.mtime);
    // Whole records are dropped, so the total may go past the request: with 600 bytes asked and
    // records of 250, three go and 750 bytes are freed.
    if (0 == persistent && dropped_bytes < drop_bytes) {
      dropped++;
      dropped_bytes += record.size;
      continue;
    }
    if (!writer.add(record.bytes, &error)) return fail_disk("write the rewrite", error);
  }
  if (!writer.flush(&error)) return fail_disk("write the rewrite", error);
  if (SUCCEED != to.sync(&error)) return fail_disk("flush the rewrite", error);
  // Only values that are not persistent were dropped, so the same byte count applies to both
  // totals and the persistent count stays as it is.
  live_.remove(
      DISK_VALUE_COUNTS{.values = dropped, .bytes = dropped_bytes, .np_bytes = dropped_bytes});
  dropped_unreported_ += dropped;
  *written = writer.end();
  return SUCCEED;
}

// Builds a complete, synced copy beside the file and then puts it in the place of the old one.
// Until the replacement the old file is not shortened, so a crash in between leaves it usable, and
// open removes the unfinished copy.
int DISK_BUFFER::compact(uint64_t drop_bytes) {
  if (SUCCEED != write_pending()) return FAIL;
  const std::string temp = path_ + ".tmp";
  std::string error;
  uint64_t new_end = 0;
  {
    std::unique_ptr<DBUF_FILE> out;
    if (DBUF_OPEN_OK != files_.open(temp, true, &out, &error)) {
      return fail_disk("create the rewrite", error);
    }
    if (SUCCEED != copy_live_records(*out, drop_bytes, &new_end)) {
      // The copy is closed before it is removed, because Windows does not normally delete a file
      // that is still open.
      out.reset();
      files_.remove(temp, &error);
      return FAIL;
    }
  }
  // Windows replaces only a file that nobody holds open.
  file_.reset();
  if (SUCCEED != files_.replace(temp, path_, &error)) {
    // A separate string keeps the message of the failed replacement for fail_disk.
    std::string ignored;
    files_.remove(temp, &ignored);
    return fail_disk("replace the file by its rewrite", error);
  }
  std::unique_ptr<DBUF_FILE> file;
  if (DBUF_OPEN_OK != files_.open(path_, false, &file, &error)) {
    return fail_disk("open the rewritten file", error);
  }
  file_ = std::move(file);
  file_end_ = written_end_ = new_end;
  // The new file holds undelivered values only, so the head is its first record.
  head_offset_ = DBUF_HEADER_SIZE;
  // Offsets have changed and values may be gone: later uploads read the file until the memory
  // holds the newest values again.
  cache_.clear();
  batch_valid_ = false;
  // copy_live_records has synced the new file and nothing is pending, so the next flush has
  // nothing to do.
  dirty_ = false;
  compactions_++;
  return SUCCEED;
}

int DISK_BUFFER::next_batch(size_t max, std::vector<BUFFERED_VALUE>* batch) {
  batch->clear();
  // Cleared first, so that after a failure or an empty result acknowledge_batch removes nothing.
  batch_valid_ = false;
  if (!is_open()) return FAIL;
  if (0 == live_.values || 0 == max) return SUCCEED;
  // The reader below sees only what is in the file, so the pending records have to be written
  // before it starts.
  if (SUCCEED != write_pending()) return FAIL;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(max, live_.values));
  batch_ = DISK_VALUE_COUNTS{};
  batch->reserve(n);
  // The cache holds the newest values, so equal counts mean that it holds all undelivered ones and
  // its front is the oldest. With 10 undelivered and 3 cached the file is read; once the 7 older
  // ones are delivered, memory is enough.
  if (cache_.size() == live_.values) {
    for (size_t i = 0; i < n; i++) {
      batch->push_back(cache_[i].value);
      batch_.add(cache_[i].value.persistent, cache_[i].size);
    }
    batch_last_seq_ = cache_[n - 1].seq;
    batch_end_ = cache_[n - 1].offset + cache_[n - 1].size;
  } else {
    RECORD_READER reader(*file_, head_offset_, written_end_);
    DBUF_RECORD_VIEW record;
    uint64_t offset = 0;
    const char* reason = nullptr;
    std::string error;
    while (batch->size() < n) {
      const READ_STATUS rc = reader.next(&record, &offset, &reason, &error);
      if (READ_IO_ERROR == rc) return fail_disk("read", error);
      // n is never more than the number of undelivered values, so reaching the end too early means
      // that the file does not match the counts and is treated like damage.
      if (READ_RECORD != rc) {
        batch->clear();
        return fail_disk("read", yvn_format("damaged record at offset %" PRIu64 " (%s)", offset,
                                            READ_END == rc ? "end of file" : reason));
      }
      if (DBUF_RECORD_VALUE != record.type) continue;
      BUFFERED_VALUE& v = batch->emplace_back();
      dbuf_decode_value(record.body, &v);
      batch_.add(v.persistent, record.size);
      batch_last_seq_ = record.seq;
      // The end of the last value taken becomes the new head once the batch is acknowledged.
      // Acknowledgement records behind it are skipped by later reads.
      batch_end_ = offset + record.size;
    }
  }
  batch_valid_ = true;
  return SUCCEED;
}

int DISK_BUFFER::acknowledge_batch() {
  // Without a valid batch, for example on a second call, nothing is removed and the result only
  // tells whether the buffer is open.
  if (!batch_valid_ || !is_open()) return is_open() ? SUCCEED : FAIL;
  batch_valid_ = false;
  live_.remove(batch_);
  head_offset_ = batch_end_;
  while (!cache_.empty() && cache_.front().seq <= batch_last_seq_) cache_.pop_front();
  persistent_blocked_ = false;
  if (0 == live_.values) {
    // Everything was delivered: the file goes back to its header.
    std::string error;
    // An acknowledgement record is not needed here, because the values it would cover are cut off
    // with everything else. next_seq_ keeps counting, which the order check in load allows.
    pending_.clear();
    if (SUCCEED != file_->truncate(DBUF_HEADER_SIZE, &error)) return fail_disk("truncate", error);
    file_end_ = written_end_ = head_offset_ = DBUF_HEADER_SIZE;
    dirty_ = true;
    return SUCCEED;
  }
  const size_t before = pending_.size();
  // One record covers every value up to its number: after a batch with the numbers 5 to 8 it
  // carries 8, and load then skips all four. It waits in pending_ like a value, so file_end_ has
  // to grow by its size to keep later offsets right.
  dbuf_append_ack_record(batch_last_seq_, &pending_);
  file_end_ += pending_.size() - before;
  return SUCCEED;
}

DISK_BUFFER_STATS DISK_BUFFER::stats() const {
  return DISK_BUFFER_STATS{.file_size = file_end_,
                           .live_bytes = live_.bytes,
                           .compactions = compactions_,
                           .syncs = syncs_};
}

// The map is filled only by load, so values appended since then do not change the answer. A second
// call for the same key finds nothing.
std::optional<DISK_PROGRESS> DISK_BUFFER::take_progress(std::string_view key) {
  const auto it = progress_.find(std::string(key));
  if (it == progress_.end()) return std::nullopt;
  const DISK_PROGRESS progress = it->second;
  progress_.erase(it);
  return progress;
}

// The list is filled by fail_disk, and the swap leaves it empty, so a second call returns nothing.
std::vector<BUFFERED_VALUE> DISK_BUFFER::take_memory_values() {
  std::vector<BUFFERED_VALUE> values;
  values.swap(memory_values_left_);
  return values;
}
