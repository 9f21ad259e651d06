// The disk file layer: one file-service call per operation, preceded by the
// test of the owning engine's fault code and followed by the report of a
// failure, once, with the operation's own fault code and the file's name.
// A file with a block buffer (block_io.cpp) moves its bytes through it.
#include <cerrno>
#include <cstring>

#include "engine/engine4.hpp"
#include "engine/files/block4internal.hpp"
#include "platform/platform4.hpp"

namespace {

constexpr size_t PATH_SIZE = 1024;

// Only a negative code blocks further work. The positive 60 and 70 that an unreported open or
// create failure leaves in the engine do not count as pending, so other files of the same engine
// can still be used.
bool pending(const DISKFILE4 *file) { return file->engine->fault_code < 0; }

// The name is null while an open is being undone because its copy could not be allocated; a close
// failure at that point still needs text to report.
const char *shown_name(const DISKFILE4 *file) {
    return file->name != nullptr ? file->name : "Unknown Name";
}

// Region-lock refusals, sorted as the layer above expects.
enum class LockRefusal { not_available, held, other };

// The services return negated errno values, hence the sign change: -EAGAIN becomes EAGAIN and
// gives held. POSIX lets a lock conflict show up as either EAGAIN or EACCES, so both mean that
// someone else has the region.
LockRefusal refusal_kind(int rc) {
    switch (-rc) {
    case EAGAIN:
    case EACCES: return LockRefusal::held;
    case ENOLCK:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS: return LockRefusal::not_available;
    default: return LockRefusal::other;
    }
}

// Opens (creates) the file the name maps onto; reports and the copied name
// say shown.
int16_t open_or_create(DISKFILE4 *file, ENGINE4 *engine, const char *name, int copy, bool create,
                       const char *shown) {
    // The record is overwritten without looking at its old contents, so it must not hold an open
    // file, a buffer or an owned name. The handle is set to -1 before the first return because 0
    // would pass for an open file in disk4close and disk4is_open.
    memset(file, 0, sizeof *file);
    file->engine = engine;
    file->handle = -1;
    if (engine->fault_code < 0) return -1;
    // Clears a positive code left by an earlier attempt, such as 70; negative codes have already
    // returned above.
    engine->fault_code = 0;
    char path[PATH_SIZE];
    // fd first carries the result of the name mapping, where 0 means success, and then the handle
    // from the service. A mapping failure therefore skips the open and shares the failure handling
    // below.
    int fd = file4match_reason(name, path, sizeof path);
    if (fd == 0) {
        if (!create)
            fd = file4services()->open(path, engine->read_only ? FILE4_OPEN_READ : FILE4_OPEN,
                                       engine->no_follow ? FILE4_NO_FOLLOW : 0);
        else if (engine->read_only)
            fd = -EROFS;  // an engine that only reads creates nothing
        else
            fd = file4services()->open(path, FILE4_CREATE,
                                       (engine->exclusive_create ? FILE4_EXCLUSIVE : 0) |
                                           (engine->no_follow ? FILE4_NO_FOLLOW : 0));
    }
    if (fd < 0) {
        if (create) {
            if (engine->report_create_fault) {
                fault4reason(engine, fd);
                return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", shown, nullptr);
            }
            // With reporting off, a failed create is an answer rather than a fault: 60 is returned
            // and stored, and being positive it leaves the engine usable. A failed open does the
            // same with 70.
            engine->fault_code = 60;
            return 60;
        }
        if (engine->report_open_fault) {
            if (fd == FILE4_NOT_REGULAR)
                return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", name,
                                    "Not a plain file (a FIFO, device or socket): it is not opened.", nullptr);
            fault4reason(engine, fd);
            return fault4report(engine, FAULT4_OPENING_FILE, "File Name:", shown, nullptr);
        }
        engine->fault_code = 70;
        return 70;
    }
    file->handle = fd;
    if (copy) {
        // The extra byte is for the terminating zero: a name of 9 characters takes 10 bytes.
        size_t n = strlen(shown) + 1;
        char *own = static_cast<char *>(pool4heap_alloc(uint32_t(n)));
        if (own == nullptr) {
            // The handle is already stored, so disk4close can release it and reset the record
            // before the memory fault is reported.
            disk4close(file);
            return fault4report(engine, FAULT4_OUT_OF_MEMORY, nullptr);
        }
        memcpy(own, shown, n);
        file->name = own;
        file->name_owned = 1;
    } else {
        // The pointer is borrowed, so the caller's string must outlive the open file; disk4close
        // does not free it.
        file->name = shown;
    }
    return 0;
}

}  // namespace

int16_t disk4open(DISKFILE4 *file, ENGINE4 *engine, const char *name, int copy_name) {
    return open_or_create(file, engine, name, copy_name, false, name);
}

int16_t disk4open_shown(DISKFILE4 *file, ENGINE4 *engine, const char *path, const char *shown) {
    return open_or_create(file, engine, path, 1, false, shown);
}

int16_t disk4create(DISKFILE4 *file, ENGINE4 *engine, const char *name, int copy_name) {
    return open_or_create(file, engine, name, copy_name, true, name);
}

int16_t disk4close(DISKFILE4 *file) {
    ENGINE4 *engine = file->engine;
    // Closing twice is harmless: the second call does no work and only repeats whether the engine
    // has a fault. The null test covers a record with no engine set.
    if (file->handle < 0) return (engine != nullptr && engine->fault_code < 0) ? -1 : 0;
    // Buffered bytes reach the file first, unless a fault is pending.
    if (file->block != nullptr) {
        // The result is not tested here because the handle and the buffer must be released even
        // when the flush fails.
        if (engine->fault_code >= 0) block4flush(file);
        block4release(file);
    }
    int closed = file4services()->close(file->handle);
    if (closed != 0) {
        fault4reason(engine, closed);
        fault4report(engine, FAULT4_CLOSING_FILE, shown_name(file), nullptr);
    }
    // Freed only after the last report that may print the name, and before the memset wipes the
    // pointer and the ownership flag.
    if (file->name_owned) pool4heap_free(const_cast<char *>(file->name));
    memset(file, 0, sizeof *file);
    file->handle = -1;
    // The engine stays recorded so that a later close still finds the code.
    file->engine = engine;
    // Reflects the engine's state, not just this close: a fault pending from before gives -1 even
    // when the file closed normally.
    return engine->fault_code < 0 ? -1 : 0;
}

int16_t disk4is_open(const DISKFILE4 *file) { return file->handle >= 0 ? 1 : 0; }

int16_t disk4read_all(DISKFILE4 *file, uint32_t pos, void *buffer, uint16_t count) {
    return disk4read_span(file, pos, buffer, count);
}

// A short count at the end of the file is a normal result here, unlike in disk4read_span. Since 0
// stands for both end of file and failure, the caller has to look at the engine's fault code to
// tell them apart.
uint16_t disk4read(DISKFILE4 *file, uint32_t pos, void *buffer, uint16_t count) {
    if (pending(file)) return 0;
    if (file->block != nullptr) {
        long n = block4read(file, pos, buffer, count);
        return n < 0 ? 0 : uint16_t(n);
    }
    long n = file4services()->read_at(file->handle, pos, buffer, count);
    if (n < 0) {
        fault4reason(file->engine, n);
        fault4report(file->engine, FAULT4_READING_FILE, "File Name:", shown_name(file), nullptr);
        return 0;
    }
    return uint16_t(n);
}

int16_t disk4write(DISKFILE4 *file, uint32_t pos, const void *buffer, uint16_t count) {
    return disk4write_span(file, pos, buffer, count);
}

int16_t disk4read_span(DISKFILE4 *file, uint32_t pos, void *buffer, uint32_t count) {
    if (pending(file)) return -1;
    long n;
    if (file->block != nullptr) {
        n = block4read(file, pos, buffer, count);
        // The buffer layer has already reported this failure; going on to the count test would
        // report it twice.
        if (n < 0) return int16_t(n);
    } else {
        n = file4services()->read_at(file->handle, pos, buffer, count);
    }
    // A short read is a fault too: asking for 100 bytes at 950 of a 1000-byte file yields 50 and
    // fails, with or without a buffer.
    if (n != long(count)) {
        fault4reason(file->engine, n);
        return fault4report(file->engine, FAULT4_READING_FILE, "File Name:", shown_name(file), nullptr);
    }
    return 0;
}

int16_t disk4write_span(DISKFILE4 *file, uint32_t pos, const void *buffer, uint32_t count) {
    if (pending(file)) return -1;
    // Must come before the buffer call, since even an empty write there would drop clean bytes or
    // start a new dirty region.
    if (count == 0) return 0;
    // Success here may only mean that the bytes were copied into the buffer; a disk error can then
    // surface in a later call that flushes.
    if (file->block != nullptr) return block4write(file, pos, buffer, count);
    long n = file4services()->write_at(file->handle, pos, buffer, count);
    if (n != long(count)) {
        fault4reason(file->engine, n);
        return fault4report(file->engine, FAULT4_WRITING_FILE, shown_name(file), nullptr);
    }
    return 0;
}

int32_t disk4length(DISKFILE4 *file) {
    if (pending(file)) return -1;
    // The service knows only what has reached the file. After a buffered 100-byte append to a
    // 1000-byte file it would still answer 1000; flushed first, it answers 1100.
    if (block4flush(file) != 0) return -1;
    int64_t n = file4services()->length(file->handle);
    // A file of 2 GiB or more has no 32-bit length.
    if (n < 0 || n > int64_t(INT32_MAX)) {
        fault4reason(file->engine, n < 0 ? long(n) : -EFBIG);
        fault4report(file->engine, FAULT4_FILE_LENGTH, shown_name(file), nullptr);
        return -1;
    }
    return int32_t(n);
}

int16_t disk4set_length(DISKFILE4 *file, uint32_t length) {
    if (pending(file)) return -1;
    if (block4flush(file) != 0) return -1;
    // Has to follow the flush, because block4drop leaves dirty bytes alone. Without the drop, a
    // file cut from 1000 to 600 bytes could still serve a read at 700 from the buffer; without the
    // flush, a delayed write could lengthen it again.
    block4drop(file);
    int rc = file4services()->set_length(file->handle, length);
    if (rc != 0) {
        fault4reason(file->engine, rc);
        return fault4report(file->engine, FAULT4_SETTING_FILE_LENGTH, "File Name:", shown_name(file), nullptr);
    }
    return 0;
}

// A file opened for reading only takes read locks: they still keep out a
// writer of the region and need no write access.
static int take_lock(const DISKFILE4 *file, uint32_t pos, uint32_t length) {
    const FILE4SERVICES *fs = file4services();
    return file->engine->read_only ? fs->lock_shared(file->handle, pos, length) : fs->lock(file->handle, pos, length);
}

// Returns 0 to go ahead, 50 when the region is held and the engine does not wait, or a fault code.
// The 50 is neither reported nor stored in the engine, so the caller may simply try again.
int16_t disk4lock(DISKFILE4 *file, uint32_t pos, uint32_t length) {
    if (pending(file)) return -1;
    int rc = take_lock(file, pos, length);
    if (rc == 0) return 0;
    switch (refusal_kind(rc)) {
    // Where locking is not supported the caller proceeds as if it had the lock; disk4unlock
    // accepts the same refusals, so the pair stays consistent.
    case LockRefusal::not_available: return 0;
    case LockRefusal::held:
        if (!file->engine->wait_for_lock) return 50;
        // Try again once every second of the clock while it is held; any
        // other refusal now is a fault (the service has shown it works).
        for (;;) {
            clock4sleep_past(clock4seconds());
            rc = take_lock(file, pos, length);
            if (rc == 0) return 0;
            if (refusal_kind(rc) != LockRefusal::held) break;
        }
        break;
    case LockRefusal::other: break;
    }
    fault4reason(file->engine, rc);
    return fault4report(file->engine, FAULT4_LOCKING_FILE, shown_name(file), nullptr);
}

int16_t disk4unlock(DISKFILE4 *file, uint32_t pos, uint32_t length) {
    if (pending(file)) return -1;
    int rc = file4services()->unlock(file->handle, pos, length);
    if (rc == 0 || refusal_kind(rc) == LockRefusal::not_available) return 0;
    fault4reason(file->engine, rc);
    return fault4report(file->engine, FAULT4_UNLOCKING_FILE, shown_name(file), nullptr);
}

int16_t disk4sync(DISKFILE4 *file) {
    if (pending(file)) return -1;
    // Buffered bytes must be handed to the file first, as the service's sync cannot know about
    // them.
    int16_t rc = block4flush(file);
    if (rc != 0) return rc;
    int synced = file4services()->sync(file->handle);
    if (synced != 0) {
        fault4reason(file->engine, synced);
        return fault4report(file->engine, FAULT4_WRITING_FILE, shown_name(file), nullptr);
    }
    return 0;
}
