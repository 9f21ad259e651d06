// What the run does with the memo file read by evidence: the refusal that
// names each reference that cannot be proven, the blanking of those
// references in the repaired records, and the list of what was set aside,
// NAME.rejected, beside the table.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tool/tblmend.hpp"

namespace {

// Acts on the evidence gathered about a table's memo references: decides whether a salvage is
// needed, words the refusal when the run must stop, and writes the list of what was set aside.
// Each step walks the references by index and goes by their reason code. The refusal only reports
// a fault; the list is put together in memory first and then written to a new file beside the
// table.
constexpr uint32_t LISTED = 20;  // references named in a refusal

// A reference whose memo file is absent counts as kept, so it never enters the rejected list,
// although memo4needs_salvage and memo4refuse treat it as unproven.
bool kept(const MEMOREF4 &ref) { return ref.reason == MEMO4_PROVEN || ref.reason == MEMO4_NO_MEMO_FILE; }

const char *plural(uint64_t n) { return n == 1 ? "" : "s"; }

// The part of path before its extension.
std::string without_extension(const char *path) {
    // "data/orders.dbf" gives "data/orders". In "a.b/orders" the last dot belongs to the
    // directory, so the path stays as it is.
    std::string p(path);
    size_t slash = p.find_last_of('/');
    size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
    return p;
}

int16_t write_all(ENGINE4 *engine, int fd, const char *path, const std::string &text) {
    const FILE4SERVICES *fs = file4services();
    for (size_t at = 0; at < text.size();) {
        // Pieces of at most 65536 bytes: a text of 150000 goes out as 65536, 65536 and 18928.
        uint32_t n = text.size() - at < 65536 ? uint32_t(text.size() - at) : 65536;
        long w = fs->write_at(fd, uint32_t(at), text.data() + at, n);
        // A write that takes nothing counts as an I/O error, since the loop would otherwise never
        // advance. A short write is fine: the next piece starts where it stopped.
        if (w <= 0) {
            fault4reason(engine, w < 0 ? w : -EIO);
            return fault4report(engine, FAULT4_WRITING_FILE, "File Name:", path, nullptr);
        }
        at += size_t(w);
    }
    // Success is returned only after the sync, so an error the system held back during the writes
    // still fails the call.
    int rc = fs->sync(fd);
    if (rc < 0) {
        fault4reason(engine, rc);
        return fault4report(engine, FAULT4_WRITING_FILE, "File Name:", path, nullptr);
    }
    return 0;
}

}  // namespace

// One unproven reference is enough. With all of them proven, salvage is still needed when the memo
// file was found but its block size had to be recovered.
int memo4needs_salvage(const MEMOEVIDENCE4 *ev) {
    for (uint32_t i = 0; i < ev->ref_count; i++)
        if (memo4ref(ev, i)->reason != MEMO4_PROVEN) return 1;
    return ev->memo_found && ev->block_size_recovered ? 1 : 0;
}

int memo4not_references(const MEMOEVIDENCE4 *ev) {
    uint32_t proven = 0, not_blocks = 0;
    for (uint32_t i = 0; i < ev->ref_count; i++) {
        if (memo4ref(ev, i)->reason == MEMO4_PROVEN) proven++;
        if (memo4ref(ev, i)->reason == MEMO4_NOT_A_BLOCK) not_blocks++;
    }
    // Needs a strict majority: 3 against 3 gives 0, and so does a table without references.
    // References with other reasons count on neither side.
    return not_blocks > proven ? 1 : 0;
}

// Meant for evidence on which memo4needs_salvage returned 1: when it finds no unproven reference,
// it takes the block size as the cause and says so.
int16_t memo4refuse(TABLE4 *table, const MEMOEVIDENCE4 *ev) {
    ENGINE4 *engine = table->engine;
    std::string lines;
    uint32_t unproven = 0;
    char line[512];
    for (uint32_t i = 0; i < ev->ref_count; i++) {
        const MEMOREF4 &ref = *memo4ref(ev, i);
        if (ref.reason == MEMO4_PROVEN) continue;
        // Goes on counting past the limit without adding lines, so 25 unproven references give 20
        // lines and a total of 25.
        if (++unproven > LISTED) continue;
        memo4evidence_line(table, ev, i, line, sizeof line);
        // The references travel as one context parted by CR LF, which fault4line turns into "; ".
        if (!lines.empty()) lines += "\r\n";
        lines += line;
    }
    if (unproven == 0) {
        // Every text reads whole, but only with the block size its entries show.
        snprintf(line, sizeof line, "The block size in the header of %s is %lu; its entries show %lu.", ev->memo_name,
                 (unsigned long)ev->header_block_size, (unsigned long)ev->block_size);
        char advice[256];
        snprintf(advice, sizeof advice, "Nothing was changed: --salvage writes %lu into the header.",
                 (unsigned long)ev->block_size);
        return fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, ev->memo_name, line, advice, nullptr);
    }
    char count[160];
    if (unproven > LISTED)
        snprintf(count, sizeof count, "%lu memo references cannot be proven (the first %lu are named).",
                 (unsigned long)unproven, (unsigned long)LISTED);
    else
        snprintf(count, sizeof count, "%lu memo reference%s cannot be proven.", (unsigned long)unproven,
                 plural(unproven));
    const char *advice = memo4not_references(ev)
                             ? "Nothing was changed: these bytes are no memo references, so the columns do not lie "
                               "where the header puts them; --salvage does not blank them."
                             : "Nothing was changed: --salvage carries the rest and lists these in NAME.rejected.";
    return fault4report(engine, FAULT4_UNEXPECTED_INFORMATION, "File Name:", table->data.name, lines.c_str(), count,
                        advice, nullptr);
}

// Leaves path empty on every failure and fills it only once the list is written, synced and
// closed, so a name in path stands for a complete file. The file is created even when no reference
// was rejected and no entry carved; it then holds just the heading.
int16_t memo4write_rejected(ENGINE4 *engine, const TABLE4FILES *files, TABLE4 *table, const MEMOEVIDENCE4 *ev,
                            char *path, size_t size) {
    path[0] = '\0';
    std::string text = "# Set aside by tblmend --salvage from " + std::string(files->shown_data) + " (memo file " +
                       ev->memo_name + ").\n";
    char line[600];
    uint32_t listed = 0;
    for (uint32_t i = 0; i < ev->ref_count; i++) {
        const MEMOREF4 &ref = *memo4ref(ev, i);
        if (kept(ref)) continue;
        // The heading goes in once, ahead of the first rejected reference.
        if (listed++ == 0)
            text += "# References blanked in the repaired records: record, column, why; the reference's bytes as "
                    "they were, in hexadecimal.\n";
        // Room for 10 bytes; raw_length, which bounds the loop below, must not exceed that.
        uint8_t raw[10];
        // Nothing has been created yet, so there is no file to remove. The result is negative even
        // if the engine recorded no fault.
        if (memo4evidence_raw(table, ev, i, raw) != 0) return engine->fault_code < 0 ? engine->fault_code : -1;
        memo4evidence_line(table, ev, i, line, sizeof line);
        text += line;
        text += "; reference bytes";
        for (uint32_t k = 0; k < ref.raw_length; k++) {
            snprintf(line, sizeof line, " %02X", raw[k]);
            text += line;
        }
        text += "\n";
    }
    if (ev->carved_count != 0)
        text += "# Entries of " + std::string(ev->memo_name) +
                " that no record refers to and that read whole: block, text bytes, entry type. No record was given "
                "them.\n";
    for (uint32_t i = 0; i < ev->carved_count; i++) {
        const MEMOCARVED4 &c = ev->carved[i];
        snprintf(line, sizeof line, "block %lu: unreferenced entry of %lu byte%s, type %lu\n", (unsigned long)c.block,
                 (unsigned long)c.length, plural(c.length), (unsigned long)c.type);
        text += line;
    }

    // A free name beside the table: never an existing file, nor one a link
    // names (an exclusive create refuses both).
    std::string base = without_extension(files->shown_data) + ".rejected";
    const FILE4SERVICES *fs = file4services();
    // Tries orders.rejected, then orders.rejected.1 up to orders.rejected.999. Only a name already
    // taken moves on to the next; any other failure to create ends the call.
    for (int n = 0; n < 1000; n++) {
        std::string name = n == 0 ? base : base + "." + std::to_string(n);
        int fd = fs->open(name.c_str(), FILE4_CREATE, 1);
        if (fd == -EEXIST) continue;
        if (fd < 0) {
            fault4reason(engine, fd);
            return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", name.c_str(), nullptr);
        }
        int16_t rc = write_all(engine, fd, name.c_str(), text);
        int closed = fs->close(fd);
        // A failed close is reported only when the writing went well, so the first fault is the
        // one returned.
        if (rc == 0 && closed < 0) {
            fault4reason(engine, closed);
            rc = fault4report(engine, FAULT4_CLOSING_FILE, "File Name:", name.c_str(), nullptr);
        }
        if (rc != 0) {
            // Takes away the partly written list, so that none is left looking complete.
            fs->remove(name.c_str());
            return rc;
        }
        snprintf(path, size, "%s", name.c_str());
        return 0;
    }
    return fault4report(engine, FAULT4_CREATING_FILE, "File Name:", base.c_str(), "No free name beside the table",
                        nullptr);
}
