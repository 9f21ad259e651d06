// File services over files held in memory: the same semantics as the real
// ones (positions, lengths, set length, rename over, a second name, a
// directory listing), with locks that are always granted or always held.
// Whole runs happen without touching the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine4.hpp"

enum class MemLocks { granted, held };

void memfs_reset(MemLocks locks = MemLocks::granted);
void memfs_put(const std::string &path, const std::string &bytes);
bool memfs_exists(const std::string &path);
std::string memfs_get(const std::string &path);
std::vector<std::string> memfs_paths();
// Largest total of file bytes the store accepts; writes past it fail ENOSPC.
void memfs_set_capacity(size_t bytes);
const FILE4SERVICES *memfs_services();
