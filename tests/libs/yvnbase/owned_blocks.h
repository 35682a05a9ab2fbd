// A test program that links owned_blocks.cpp has every block of operator new and delete tracked:
// a delete of a block that new never handed out (or already took back) is counted, not passed
// on, and the blocks deleted since a point can be asked for. Shows per-thread state that is let
// go of wrongly, or not at all, when its thread ends.
#pragma once

#include <cstddef>

// Deletes of blocks that were not live, since the program started.
size_t foreign_deletes();

// Starts a new record of the blocks deleted from now on.
void record_deletes();

// Whether `block` was deleted since the last record_deletes.
bool deleted_since_record(const void* block);
