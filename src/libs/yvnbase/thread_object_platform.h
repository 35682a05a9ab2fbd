// The operating-system side of the thread objects: where a thread's table is kept, and the call
// that hands it to release_thread_objects when the thread ends. One implementation in win32/, one
// in posix/.
#pragma once

struct THREAD_OBJECTS;

// The calling thread's table, or nullptr when it has none.
THREAD_OBJECTS* platform_thread_objects();

// Makes `table` the calling thread's (it has none). When the thread ends the platform passes it to
// release_thread_objects, unless the process is ending by then; where the system cannot do that,
// the table stays the thread's until the process ends.
void platform_keep_thread_objects(THREAD_OBJECTS* table);

// Destroys the objects of `table`, the most recently made first, and then the table.
void release_thread_objects(THREAD_OBJECTS* table);
