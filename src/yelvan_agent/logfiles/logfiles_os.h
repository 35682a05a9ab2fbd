// The seam between the portable log-file logic and each platform's file system: the path
// separator, directory listing, the identity of an open file and the kind of identity a volume
// offers (win32/ and posix/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "yelvan_agent/logfiles/logfiles.h"

// Separator of directory names in item file parameters: backslash on Windows, slash elsewhere.
char log_path_separator();

// The names of the entries of `directory` (which ends with its separator), in the order the
// system returns them, "." and ".." left out. FAIL after the warnings "cannot open directory
// \"%s\" for reading: %s" or "cannot close the find directory handle for '%s': %s".
int list_log_directory(const std::string& directory, std::vector<std::string>* names);

// Volume serial and file index (or the device and inode numbers) of an open file, as the
// file_id_kind asks for. SUCCEED, or FAIL after a warning naming `filename`.
int read_file_identity(int fd, int file_id_kind, uint64_t* dev, uint64_t* ino_lo, uint64_t* ino_hi,
                       const char* filename);

// The identity (as read_file_identity), size and times of an open file, into `file`.
// SUCCEED, or FAIL after a warning.
int read_open_file_status(int fd, int file_id_kind, LOGFILE_INFO* file);

// The status of a directory entry by its path: its kind (`mode`, the C library's st_mode bits),
// size and times into `file`, and where the system names it there (log_entry_status_identifies)
// its identity too. 0, or -1 with errno.
int read_log_entry_status(const std::string& path, unsigned* mode, LOGFILE_INFO* file);
// Whether read_log_entry_status gives the identity read_open_file_status would give, so that an
// unchanged file need not be opened.
bool log_entry_status_identifies();

// Sets *file_id_kind for the file system that holds `path`: 1 where the volume serial (device)
// and 64-bit file index (inode) identify a file, 2 for a 128-bit file id, 0 for no identity.
// SUCCEED, or FAIL after a warning.
int detect_file_system(const char* path, int* file_id_kind);
