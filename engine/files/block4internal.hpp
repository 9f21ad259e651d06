// The block buffers as the disk file layer uses them (block_io.cpp). Each
// function is called only for a file that has a buffer; results are those
// of the layer: a count or 0, else a negative fault code already reported.
#pragma once

#include "engine/engine4.hpp"

// Reads up to count bytes at pos; the count given, or a negative code.
long block4read(DISKFILE4 *file, uint32_t pos, void *buffer, uint32_t count);
int16_t block4write(DISKFILE4 *file, uint32_t pos, const void *buffer, uint32_t count);
// Writes out the dirty bytes (0 when there are none); clean bytes stay.
int16_t block4flush(DISKFILE4 *file);
// Forgets clean bytes (the file's length changed under them).
void block4drop(DISKFILE4 *file);
// Frees the buffer without writing it.
void block4release(DISKFILE4 *file);
