// File services over files held in memory: the same semantics as the real
// ones (positions, lengths, set length, rename over, a second name, a
// directory listing, durability: what a sync made durable survives
// memfs_power_loss, nothing else), with locks that are always granted or always held.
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
// A power loss: every name goes back to what the last sync of its directory
// made durable, every file's bytes to what its last sync made durable.
void memfs_power_loss();
// The whole store as bytes, and back (names sharing a file stay shared);
// a loaded store counts as durable.
std::string memfs_image();
void memfs_load_image(const std::string &image);
